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
