#!/usr/bin/python3
# A scripted stand-in for the Codex app-server: JSON messages, one per line, over stdio.
# It answers the requests the provider sends with plausible results, or with what the
# scenario file (FAKE_CODEX_SCENARIO) scripts per method, and appends what it saw (its
# argv, environment, folder, process ids, every received message) to FAKE_CODEX_RECORD.
#
# Scenario: {"script": {method: [action, ...]}, "ignore_eof": bool, "ignore_sigterm": bool,
#            "grandchild": bool}
# Actions, run in order when the method arrives ("$ID" in raw text is the request's id):
#   {"reply": result}  {"error": error}  {"notify": message}  {"write": "raw bytes"}
#   {"sleep": seconds}  {"silent": true} (no default answer)  {"exit": code}
#   {"drained": true}  waits until the provider has read everything written so far, so the
#       next write reaches it in a read of its own
#   {"wait_file": path}  waits until the test has made that file (the test's go-ahead)
#   {"png": path}  writes a small PNG file there (folders made)
#   {"mcp_call": {"name": tool, "arguments": {...}}}  one tools/call to the MCP endpoint the
#       provider registered (config/batchWrite), as the real agent makes it; waits for the
#       answer (a held call waits for the user) and records it as {"mcp_result": result};
#       with "abandon_after": seconds it hangs up when no answer came by then and records
#       {"mcp_abandoned": tool}
# "$CODEX_HOME" anywhere in an action is the CODEX_HOME the child was given; "$MCP_TEXT" is
# the text of the last tools/call result.
import fcntl
import json
import os
import signal
import subprocess
import struct
import sys
import termios
import time
import urllib.request

scenario = {}
if os.environ.get("FAKE_CODEX_SCENARIO"):
    with open(os.environ["FAKE_CODEX_SCENARIO"], encoding="utf-8") as f:
        scenario = json.load(f)
record_path = os.environ.get("FAKE_CODEX_RECORD")


def record(entry):
    if record_path:
        with open(record_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


if scenario.get("ignore_sigterm"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

grandchild = None
if scenario.get("grandchild"):
    grandchild = subprocess.Popen(["sleep", "60"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)

open_fds = sorted(int(fd) for fd in os.listdir("/proc/self/fd"))
record({"start": {"argv": sys.argv, "env": dict(os.environ), "cwd": os.getcwd(), "pid": os.getpid(),
                  "pgid": os.getpgid(0), "grandchild": grandchild.pid if grandchild else None,
                  "fds": open_fds}})

out = sys.stdout.buffer
thread_counter = [0]
mcp_url = [None]
mcp_text = [""]


def write(text):
    out.write(text.encode("utf-8"))
    out.flush()


def send(message):
    write(json.dumps(message) + "\n")


# Steps that wait for the provider or the test give up after this long, so that a broken
# run still ends; no working run comes near it.
WAIT_LIMIT_SECONDS = 120


def wait_until(condition):
    deadline = time.monotonic() + WAIT_LIMIT_SECONDS
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.001)


def unread_output():
    # The bytes still in the pipe to the provider (FIONREAD works on either end of a pipe).
    count = fcntl.ioctl(out.fileno(), termios.FIONREAD, struct.pack("i", 0))
    return struct.unpack("i", count)[0]


def default_result(method, params):
    if method == "initialize":
        return {"userAgent": "fake"}
    if method == "account/read":
        return {"account": {"type": "chatgpt", "planType": "plus"}, "requiresOpenaiAuth": True}
    if method == "account/rateLimits/read":
        return {"rateLimits": {"limitId": "codex", "primary": {"usedPercent": 42.0, "resetsAt": 1700000000}}}
    if method == "model/list":
        return {"data": [{"id": "gpt-5", "isDefault": True, "defaultReasoningEffort": "medium",
                          "supportedReasoningEfforts": [{"reasoningEffort": "medium", "description": "m"}]}]}
    if method == "mcpServerStatus/list":
        return {"data": [{"name": "sorvandel", "tools": {"get_summary": {}}}]}
    if method == "thread/start":
        thread_counter[0] += 1
        return {"thread": {"id": "th_%d" % thread_counter[0]}}
    if method == "thread/resume":
        return {"thread": {"id": params.get("threadId", "")}}
    if method == "turn/start":
        return {"turn": {"id": "tu_1", "status": "inProgress"}}
    if method == "account/login/start":
        return {"loginId": "L1", "authUrl": "https://auth.example/login"}
    return {}


def default_followups(method):
    if method == "turn/start":
        return [{"notify": {"method": "item/agentMessage/delta", "params": {"delta": "a"}}},
                {"notify": {"method": "item/agentMessage/delta", "params": {"delta": "b"}}},
                {"notify": {"method": "turn/completed", "params": {"turn": {"status": "completed"}}}}]
    return []


def mcp_call(call):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": call["name"], "arguments": call.get("arguments", {})}}).encode("utf-8")
    request = urllib.request.Request(mcp_url[0], data=body, method="POST", headers={
        "Authorization": "Bearer " + os.environ.get("SORVANDEL_MCP_TOKEN", ""),
        "Content-Type": "application/json", "Accept": "application/json, text/event-stream"})
    abandon_after = call.get("abandon_after")
    try:
        with urllib.request.urlopen(request, timeout=abandon_after or 600) as response:
            result = json.loads(response.read().decode("utf-8"))["result"]
    except OSError:
        if not abandon_after:
            raise
        record({"mcp_abandoned": call["name"]})  # the connection is closed by now
        return
    record({"mcp_result": result})
    mcp_text[0] = result["content"][0]["text"]


def remember_mcp_url(method, params):
    if method != "config/batchWrite":
        return
    for edit in params.get("edits", []):
        value = edit.get("value") or {}
        if edit.get("keyPath") == "mcp_servers.sorvandel" and value.get("enabled"):
            mcp_url[0] = value.get("url")


def handle(message):
    method = message.get("method")
    if "id" not in message:
        return
    remember_mcp_url(method, message.get("params") or {})
    request_id = message["id"]
    params = message.get("params") or {}
    actions = scenario.get("script", {}).get(method)
    if actions is None:
        send({"id": request_id, "result": default_result(method, params)})
        for action in default_followups(method):
            send(action["notify"])
        return
    home = os.environ.get("CODEX_HOME", "")
    for action in actions:
        action = json.loads(json.dumps(action).replace("$CODEX_HOME", home)
                            .replace("$MCP_TEXT", json.dumps(mcp_text[0])[1:-1]))
        if "reply" in action:
            send({"id": request_id, "result": action["reply"]})
        elif "error" in action:
            send({"id": request_id, "error": action["error"]})
        elif "notify" in action:
            send(action["notify"])
        elif "write" in action:
            write(action["write"].replace("$ID", json.dumps(request_id)))
        elif "sleep" in action:
            time.sleep(action["sleep"])
        elif "drained" in action:
            wait_until(lambda: unread_output() == 0)
        elif "wait_file" in action:
            wait_until(lambda: os.path.exists(action["wait_file"]))
        elif "exit" in action:
            os._exit(action["exit"])
        elif "png" in action:
            os.makedirs(os.path.dirname(action["png"]), exist_ok=True)
            with open(action["png"], "wb") as f:
                f.write(bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201a3fb5b6c0000000049454e44ae426082"))
        elif "mcp_call" in action:
            mcp_call(action["mcp_call"])
        elif "default" in action:
            send({"id": request_id, "result": default_result(method, params)})


stdin = sys.stdin.buffer
while True:
    line = stdin.readline()
    if not line:
        break
    try:
        message = json.loads(line)
    except ValueError:
        continue
    record({"received": message})
    handle(message)

record({"eof": True})
if scenario.get("ignore_eof"):
    while True:
        time.sleep(1)
