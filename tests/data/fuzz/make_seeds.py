# Writes the seed inputs of the fuzz harnesses (one folder per harness, named as the
# harness). Run: python3 make_seeds.py (writes beside it).
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(harness, name, data):
    folder = os.path.join(HERE, harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Manuscript text: two setting bytes, then UTF-16LE text.
TEXTS = {
    "dialogue": "「おはよう」と彼は言った。\n\n　朝だった。\n",
    "ruby": "｜漢字《かんじ》と山田《やまだ》、｜《》\n《》閉じない｜ルビ《\n",
    "scenes": "一つ目の場面。\n＊＊＊＊\n二つ目。\n\n\n三つ目。\n",
    "front-matter": "---\ntitle: x\n---\n本文です。\n",
    "surrogates": "𠮷野家\ud842\n\udfb7\r\n\u3000\t \n",
}
for name, text in TEXTS.items():
    put("fuzz_manuscript_text", name, bytes([2, 0]) + text.encode("utf-16-le", "surrogatepass"))

# Metrics cache: a valid file of two records, and one cut short.
records = [(5, 12, 1, 1), (7, 7, 0, 1)]
header = b"SORVANDELMETRICS" + struct.pack("<5Q", 3, 4, len(records), 32, 32 * len(records))
cache = header + b"".join(struct.pack("<4Q", *r) for r in records)
put("fuzz_metrics_cache", "valid", cache)
put("fuzz_metrics_cache", "short", cache[:60])

# JSON readers: a settings object, a backup catalogue, a byte-order mark, damage.
put("fuzz_json_readers", "settings", json.dumps({"kolva.launcher.openLastVaultOnStartup": "true", "n": 1}).encode())
put("fuzz_json_readers", "catalogue",
    json.dumps([{"createdAt": 133500000000000000, "dbFile": "backup-20240101-000000.db", "comment": "前"}]).encode())
put("fuzz_json_readers", "catalogue-bad-entry", b'[{"createdAt":"x","dbFile":1},{}]')
put("fuzz_json_readers", "bom", b"\xef\xbb\xbf{}")

# Application settings folder: recent.json and settings.json get the same bytes.
put("fuzz_app_settings", "recent-string", json.dumps(["/tmp"]).encode())
put("fuzz_app_settings", "recent-object", b"\xef\xbb\xbf" + json.dumps([{"path": "/", "name": "x"}]).encode())
put("fuzz_app_settings", "settings",
    json.dumps({"kolva.ui.fontPreset": "default", "kolva.ui.themeMode": "dark",
                "kolva.launcher.openLastVaultOnStartup": "true"}).encode())

# Outline restore: edit sequences (see the harness for the opcodes).
put("fuzz_outline_restore", "untouched", b"")
put("fuzz_outline_restore", "new-nodes", bytes([0, 4, 7, 2, 0, 9, 8, 1, 0, 10, 19, 2]))
put("fuzz_outline_restore", "own-child", bytes([0, 6, 7, 2, 1, 9, 1, 9]))
put("fuzz_outline_restore", "cycle", bytes([0, 6, 21, 2, 0, 9, 21, 2, 1, 10, 1, 9]))
put("fuzz_outline_restore", "link-and-raw", bytes([2, 3, 5, 2, 4, 255, 4, 1, 7, 1, 2, 3, 4, 5, 6, 7, 6, 2, 3, 1, 2, 3]))
put("fuzz_outline_restore", "deleted-root", bytes([3, 0, 5, 1, 22]))
put("fuzz_outline_restore", "lost-fixed-roots", bytes.fromhex("07020102339c5effc402339c5eff829610459f010103"))
put("fuzz_outline_restore", "evacuated-link-out-of-reach", bytes.fromhex("10080000000020000060000000ff05051103808d16ff003f"))

# Consultation history: an older index (a thread id with a slash, a log name, a stray
# entry), a current index, and a log.
CONVERSATION = "11111111-2222-4333-8444-555555555555"
put("fuzz_agent_history", "older-index", json.dumps({"consultationThreads": {
    "activeThreadId": "a/b",
    "threads": [{"threadId": "a/b", "description": "相談", "createdAtUnix": 1700000000},
                {"threadId": "t1", "provider": "claude", "logFileName": "thread-t1.json"}, 3]}},
    ensure_ascii=False).encode())
put("fuzz_agent_history", "current-index", json.dumps({"version": 2, "consultationThreads": {
    "activeConversationId": CONVERSATION,
    "threads": [{"conversationId": CONVERSATION, "createdAt": 1, "model": "", "preview": "p",
                 "provider": "", "reasoningEffort": "", "title": "t", "titleEditedByUser": False,
                 "updatedAt": 2}]}}).encode())
put("fuzz_agent_history", "log", json.dumps({"version": 2, "providerType": "codex", "providerInternalId": "x",
    "messages": [{"utcTimestamp": 1, "role": "user", "message": "質問"},
                 {"utcTimestamp": 2, "role": "system", "message": "e",
                  "metadata": {"type": "turn_error", "errorCode": "c", "recoverable": True}}]},
    ensure_ascii=False).encode())


# Folder trees (see fuzz/KolvaFuzzTree.h): entries of flags, name and, for files, content.
def tree(*entries):
    out = b""
    for entry in entries:
        if isinstance(entry, str):  # a folder
            name = entry.encode()
            out += bytes([1, len(name)]) + name
            continue
        name, content = entry
        name = name.encode()
        content = content if isinstance(content, bytes) else content.encode()
        out += bytes([0, len(name)]) + name + struct.pack("<H", len(content)) + content
    return out


# Narou text: separators, sections, chapters, a disclaimer, an impression file, CR LF.
NAROU_HEADER = "【タイトル】\n星の話\n【あらすじ】\n空の話。\n"
put("fuzz_narou_text", "separators", tree(("1.txt", NAROU_HEADER +
    "-------- エピソード1開始 --------\n【エピソードタイトル】\n一話\n【前書き】\n前\n【本文】\n本文一\n\n\n【後書き】\n後\n"
    "--エピソード2開始--\n【第1章】\n序章\n【エピソードタイトル】\n二話\n【本文】\n本文二\n【免責事項】\n残り\n")))
put("fuzz_narou_text", "one-episode-crlf", tree(("a.txt", "【タイトル】\r\n星\r\n【本文】\r\n一行\r\n二行\r")))
put("fuzz_narou_text", "two-files-and-impressions", tree(
    "sub", ("sub/10.txt", NAROU_HEADER + "【本文】\nx\n"), ("sub/2.TXT", NAROU_HEADER + "【本文】\ny\n"),
    ("sub/2_感想.txt", "【感想】\nよい\n"), ("bad.txt", b"\xff\xfe\x00")))

# Markdown folders: front matter with dates, quoted values, nested folders, odd names.
put("fuzz_markdown_folder", "front-matter", tree(
    ("第一話.md", "---\ntitle: \"一話\"\ndate: 2024-01-31T23:59:59+09:00\nupdated: '2024-02-01'\ntags: [a, b]\n---\n本文です。\n"),
    "章", ("章/02.md", "---\ndate: 2024-13-01\n---\n"), ("章/10.md", "# 見出し\n本文\n"),
    (".obsidian/x.md", "無視"), ("notes.txt", "not markdown")))
put("fuzz_markdown_folder", "no-front-matter", tree(("a.MD", "---\nunclosed\n本文"), ("b.md", "\xef\xbb\xbf---\n---\n")))

# OPML: the tests' shapes, a DOCTYPE, entities, notes and attributes.
put("fuzz_opml_import", "outline", (
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<opml version=\"2.0\"><head><title>T</title>"
    "<expansionState>0,1</expansionState></head><body>"
    "<outline text=\"一\" _note=\"本文&#10;二行\"><outline text=\"子\" created=\"Mon, 01 Jan 2024 00:00:00 GMT\"/></outline>"
    "<outline text=\"&amp;&lt;二&gt;\"/></body></opml>").encode())
put("fuzz_opml_import", "doctype", b"<!DOCTYPE opml [<!ENTITY b \"x\">]><opml><head/><body><outline text=\"&b;\"/></body></opml>")
put("fuzz_opml_import", "misplaced-body", b"<opml><head><body/></head></opml>")

# SEP: a project with CP932 bodies by relative path, paths leading out, broken files.
put("fuzz_sep_import", "project", tree(
    ("abcd20240131235959123.txt", b"\x93\xFA\x96\x7B\x8C\xEA\x80"),
    ("story.sep", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<project title=\"作品\" isExpand=\"true\">\n"
     "  <node title=\"第一話\" body=\"abcd20240131235959123.txt\" isExpand=\"true\"><node title=\"小\"/></node>\n"
     "  <node title=\"外\" body=\"../outside.txt\"/><node title=\"絶対\" body=\"/etc/hostname\"/><node body=\"\"/>\n"
     "</project>\n"),
    ("B1.sep", "<r title=\"B1\"/>"), ("broken.sep", "<r title=\"壊れ\">"), ("empty.sep", ""),
    "deep/loadBackup", ("deep/loadBackup/old.sep", "<r title=\"古い\"/>"), ("deep/d.sep", "<r title=\"D\"/>")))

# MCP endpoint requests ("@TOKEN@" becomes the bearer token).
def http(body, headers=None, token=True):
    lines = ["POST /mcp HTTP/1.1", "Host: 127.0.0.1", "Content-Type: application/json"]
    if token:
        lines.append("Authorization: Bearer @TOKEN@")
    lines += headers if headers is not None else ["Content-Length: %d" % len(body.encode())]
    return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()


put("fuzz_mcp_http", "initialize", http(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})))
put("fuzz_mcp_http", "no-token", http("{}", token=False))
put("fuzz_mcp_http", "short-body", http("{\"id\":1}", ["Content-Length: 99"]))
put("fuzz_mcp_http", "deep", http("[" * 600 + "]" * 600))
put("fuzz_mcp_http", "get", b"GET /mcp HTTP/1.1\r\nAuthorization: Bearer @TOKEN@\r\n\r\n")

# JSON-RPC requests and tool calls (a first byte picks the tool; the rest is its arguments).
def rpc(method, params=None, ident=1):
    message = {"jsonrpc": "2.0", "id": ident, "method": method}
    if params is not None:
        message["params"] = params
    return json.dumps(message, ensure_ascii=False).encode()


put("fuzz_mcp_jsonrpc", "initialize", rpc("initialize", {"protocolVersion": "2025-03-26"}))
put("fuzz_mcp_jsonrpc", "tools-list", rpc("tools/list"))
put("fuzz_mcp_jsonrpc", "ping", rpc("ping", ident="x"))
put("fuzz_mcp_jsonrpc", "search", rpc("tools/call", {"name": "sorvandel.search_text",
                                                     "arguments": {"query": "本文", "limit": 5}}))
put("fuzz_mcp_jsonrpc", "children", rpc("tools/call", {"name": "sorvandel.get_children",
                                                       "arguments": {"nodeId": "", "cursor": "0", "limit": 3}}))
put("fuzz_mcp_jsonrpc", "memo", rpc("tools/call", {"name": "sorvandel.put_memo",
                                                   "arguments": {"parentNodeId": "", "title": "メモ", "body": "x"}}))
for i, arguments in enumerate([{}, {"nodeId": "00000000-0000-0000-0000-000000000000"}, {"query": "話", "cursor": "1"},
                               {"limit": -1, "offset": 18446744073709551615}]):
    put("fuzz_mcp_jsonrpc", "by-index-%d" % i, bytes([i * 7]) + json.dumps(arguments).encode())

# Codex app-server lines: answers, notifications, an image, a bad line, CR LF.
codex_lines = [
    {"id": 1, "result": {"account": {"type": "chatgpt", "planType": "plus"}, "requiresOpenaiAuth": True}},
    {"id": 2, "result": {"rateLimits": {"primary": {"usedPercent": 12.5, "resetsAt": 1700000000}}}},
    {"id": 3, "result": {"data": [{"id": "gpt-5", "model": "gpt-5", "displayName": "GPT-5", "isDefault": True}]}},
    {"id": 4, "result": {"thread": {"id": "t-1"}}},
    {"method": "item/completed", "params": {"item": {"type": "agentMessage", "text": "答え"}}},
    {"method": "thread/tokenUsage/updated", "params": {"tokenUsage": {"total": {"totalTokens": 5}, "modelContextWindow": 9}}},
    {"method": "turn/completed", "params": {"turn": {"status": "failed", "error": {"codexErrorInfo": "unauthorized"}}}},
    {"method": "item/completed", "params": {"item": {"type": "imageGeneration", "result": "iVBORw0KGgo" * 40}}},
    {"id": 5, "error": {"code": -32000, "message": "401 Unauthorized"}},
]
put("fuzz_codex_lines", "session", b"".join(json.dumps(l, ensure_ascii=False).encode() + b"\n" for l in codex_lines))
put("fuzz_codex_lines", "bad-and-crlf", b"\x05not json\r\n{\"a\":\"\xff\"}\r\n\n{\"id\":1,\"result\":null}")
# A NUL inside a line: the line is not JSON, whatever follows the NUL.
put("fuzz_codex_lines", "nul-in-line", b"\x01{\"id\":1,\"result\":{}}\x00{\"method\": \"turn/completed\"}\n{\"id\":2}\x00\n")

# Claude Code runs: exit code byte, standard output, NUL, standard error.
def claude(code, out, err=""):
    return bytes([code]) + out.encode() + b"\0" + err.encode()


put("fuzz_claude_readers", "turn", claude(0, "warning\n" + json.dumps(
    {"type": "result", "is_error": False, "result": "答え", "session_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
     "modelUsage": {"claude-opus-4": {"costUSD": 1.5}, "claude-haiku": {"costUSD": 0.1}}}, ensure_ascii=False)))
put("fuzz_claude_readers", "auth", claude(1, json.dumps({"loggedIn": True, "authMethod": "claude.ai",
                                                         "apiProvider": "firstParty", "subscriptionType": "pro"}), "e"))
put("fuzz_claude_readers", "usage", claude(0, json.dumps({
    "five_hour": {"utilization": 12.5, "resets_at": "2025-01-01T00:00:00.123+09:00"},
    "seven_day": {"utilization": None, "resets_at": "2025-01-07T00:00:00Z"}})))
put("fuzz_claude_readers", "key", claude(0, "claude-code:persistent-session:0f8fad5b-d9cb-469f-a165-70867728950e"))

# LM Studio answers: a status byte (0: 200, 6: 400, 8: 500), then the body.
def lmstudio(status_index, body):
    return bytes([status_index]) + (body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode())


put("fuzz_lmstudio_readers", "models", lmstudio(0, {"models": [
    {"type": "embedding", "key": "a", "max_context_length": 512},
    {"type": "llm", "key": "b", "display_name": "Model B", "description": "説明B", "loaded_instances": []},
    {"key": "c", "display_name": "Model C", "description": None, "max_context_length": 18446744073709551615,
     "loaded_instances": [{"id": "c1", "config": {"context_length": 8192}}, {"id": 7}, {"id": "c"}]}]}))
put("fuzz_lmstudio_readers", "chat", lmstudio(0, {"output": [
    {"type": "reasoning", "content": "考え"}, {"type": "message", "content": "答え"},
    {"type": "message", "content": "続き"}], "response_id": "resp-1"}))
put("fuzz_lmstudio_readers", "chat-empty", lmstudio(0, {"output": [], "response_id": "r-empty"}))
put("fuzz_lmstudio_readers", "error", lmstudio(6, b'{"error":"model not loaded"}'))
put("fuzz_lmstudio_readers", "not-json", lmstudio(8, b"<html>Bad Gateway</html>"))
put("fuzz_lmstudio_readers", "empty", lmstudio(0, b""))

# Editor page messages: saves, locks and caret positions, well formed and not.
NODE_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
EDITOR_MESSAGES = {
    "body": "body:%s:12:「本文」に: コロンと\n改行\r\n" % NODE_ID,
    "body-empty": "body:%s:0:" % NODE_ID,
    "body-no-count": "body:%s" % NODE_ID,
    "body-bad-count": "body:%s:-1:x" % NODE_ID,
    "body-bad-id": "body:{%s}:3:abc" % NODE_ID.upper(),
    "lock": "lock:%s" % NODE_ID,
    "lock-empty": "lock:",
    "position": "editor-position:%s:120:7" % NODE_ID,
    "position-no-column": "editor-position:%s:3" % NODE_ID,
    "position-huge": "editor-position:%s:4294967296:18446744073709551616" % NODE_ID,
}
for name, text in EDITOR_MESSAGES.items():
    put("fuzz_editor_messages", name, text.encode())

# Page messages of the contest, posting-site and publication-search pages.
PAGE_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
put("fuzz_page_fields", "save", json.dumps({"type": "kobo:save-event", "nodeId": PAGE_ID, "deadline": " -12x",
                                            "page": 3, "title": "題", "tags": ["a", "b"]}, ensure_ascii=False).encode())
put("fuzz_page_fields", "wrong-types", json.dumps({"type": "x", "nodeId": 1, "page": 1.5, "pageSize": "",
                                                   "siteNodeId": "bad", "title": None}).encode())

# JSON nested far deeper than any the program reads, closed and cut short: a few hundred
# kilobytes of brackets once overflowed the stack in a copy or a dump after the parse. Every
# reader of outside JSON gets them; the harness's longest input follows its longest seed.
DEEP_CLOSED = b"[" * 60000 + b"]" * 60000
DEEP_OPEN = b"[" * 100000
DEEP_OBJECTS = b'{"a":' * 30000 + b"1" + b"}" * 30000
for harness in ("fuzz_json_readers", "fuzz_app_settings", "fuzz_agent_history", "fuzz_page_fields"):
    put(harness, "deep-closed", DEEP_CLOSED)
put("fuzz_json_readers", "deep-open", DEEP_OPEN)
put("fuzz_json_readers", "deep-objects", DEEP_OBJECTS)
put("fuzz_json_readers", "catalogue-deep-entry",
    b'[{"createdAt": 1, "dbFile": "backup-20240101-000000-000.db", "x": ' + DEEP_CLOSED + b"}]")
put("fuzz_codex_lines", "deep", DEEP_CLOSED + b"\n" + b'{"id":1,"result":' + DEEP_OPEN + b"\n")
put("fuzz_claude_readers", "deep", claude(0, (b'{"result":' + DEEP_CLOSED + b"}").decode()))
put("fuzz_lmstudio_readers", "deep", lmstudio(0, b'{"output":' + DEEP_CLOSED + b"}"))
put("fuzz_mcp_jsonrpc", "deep-request", b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":' + DEEP_OBJECTS + b"}")
put("fuzz_mcp_jsonrpc", "deep-arguments", bytes([0]) + DEEP_CLOSED)
put("fuzz_mcp_http", "deep-60000", http((b'{"id":1,"p":' + DEEP_CLOSED + b"}").decode()))
put("fuzz_editor_messages", "draft-changes-deep",
    ("draft-changes:0a1b2c3d-0000-4000-8000-000000000001:1:9:11:").encode() + DEEP_CLOSED)
