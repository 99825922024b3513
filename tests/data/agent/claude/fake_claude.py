#!/usr/bin/env python3
"""A scripted stand-in for the Claude Code tool, installed as <tools root>/bin/claude.

Every run appends one JSON line to $FAKE_CLAUDE_RECORD: {"kind", "argv", "env", "cwd",
"stdin", "pid", "pgid"}. What it answers comes from $FAKE_CLAUDE_SCENARIO, a JSON object
keyed by the request kind ("auth", "login", "probe", "usage", "turn"); a list is taken one
entry per run of that kind (the last entry repeats). An entry may hold:
  stdout, stderr   texts written in that order (stdout first)
  exit             the exit code (0)
  child            start a grandchild "sleep 300" in the same group first
  hang             sleep this many seconds after writing (before exiting)
"""
import json
import os
import subprocess
import sys
import time

args = sys.argv[1:]
if args[:2] == ["auth", "status"]:
    kind = "auth"
elif args[:2] == ["auth", "login"]:
    kind = "login"
else:
    kind = None

data = sys.stdin.buffer.read().decode("utf-8", "replace")
if kind is None:
    if "--no-session-persistence" in args:
        kind = "usage" if data == "/usage" else "probe"
    else:
        kind = "turn"

record_path = os.environ.get("FAKE_CLAUDE_RECORD")
scenario_path = os.environ.get("FAKE_CLAUDE_SCENARIO")
scenario = {}
if scenario_path and os.path.exists(scenario_path):
    with open(scenario_path, encoding="utf-8") as f:
        scenario = json.load(f)

count = 0
if record_path:
    if os.path.exists(record_path):
        with open(record_path, encoding="utf-8") as f:
            count = sum(1 for line in f if line.strip() and json.loads(line)["kind"] == kind)
    with open(record_path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"kind": kind, "argv": sys.argv, "env": dict(os.environ), "cwd": os.getcwd(),
                            "stdin": data, "pid": os.getpid(), "pgid": os.getpgid(0)}) + "\n")

entry = scenario.get(kind, {})
if isinstance(entry, list):
    entry = entry[min(count, len(entry) - 1)] if entry else {}

if entry.get("child"):
    subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
out = entry.get("stdout", "")
err = entry.get("stderr", "")
if out:
    sys.stdout.write(out)
    sys.stdout.flush()
if err:
    sys.stderr.write(err)
    sys.stderr.flush()
if entry.get("hang"):
    time.sleep(float(entry["hang"]))
sys.exit(int(entry.get("exit", 0)))
