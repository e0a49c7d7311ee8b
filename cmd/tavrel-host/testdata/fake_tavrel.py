#!/usr/bin/python3
"""The console program as the host runs it, for the host's tests. Writes
its arguments to $FAKE_TAVREL_LOG (one JSON list a line) and answers by
$FAKE_TAVREL_MODE:
  data move:      "ok" (JSON last line, `to` from -to), "moved-elsewhere"
                  (`to` another folder), "garbage" (last line not JSON),
                  "fail" (error on standard error, exit 1)
  service status: "installed-stopped", "not-installed", "fail"
  service other:  "ok", "fail" (its output on standard output, exit 1)
"""
import json
import os
import sys

args = sys.argv[1:]
mode = os.environ.get("FAKE_TAVREL_MODE", "ok")
log = os.environ.get("FAKE_TAVREL_LOG")
if log:
    with open(log, "a") as f:
        f.write(json.dumps(args) + "\n")


def flag(name):
    return args[args.index(name) + 1] if name in args else ""


if args[:2] == ["data", "move"]:
    if mode == "fail":
        sys.stderr.write("error: another worker runs on this data directory\n")
        sys.exit(1)
    if mode == "garbage":
        print("moving...\nnot json at all")
        sys.exit(0)
    to = flag("-to") if mode != "moved-elsewhere" else flag("-to") + "/Tavrelon"
    print("moving " + flag("-data"))
    print(json.dumps({"from": flag("-data"), "to": to, "bytes": 12, "same_volume": True, "service": ""}))
    sys.exit(0)

if args[:1] == ["service"]:
    name = flag("-name") or "tavrel"
    verb = args[1]
    if verb == "status":
        if mode == "fail":
            sys.exit(1)
        state = "installed, stopped" if mode == "installed-stopped" else "not installed"
        print(name + ": " + state)
        sys.exit(0)
    if mode == "fail":
        print("the service manager needs an administrator: access denied")
        sys.exit(1)
    print("restarted " + name if verb == "restart" else verb + " " + name)
    sys.exit(0)

sys.stderr.write("fake tavrel: unknown command\n")
sys.exit(2)
