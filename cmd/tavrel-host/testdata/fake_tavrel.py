#!/usr/bin/python3
"""The console program as the host runs it, for the host's tests. Writes
its arguments to $FAKE_TAVREL_LOG (one JSON list a line) and answers by
$FAKE_TAVREL_MODE:
  data move:      "ok" (JSON last line, `to` from -to), "moved-elsewhere"
                  (`to` another folder), "garbage" (last line not JSON),
                  "fail" (error on standard error, exit 1)
  service status: "installed-stopped", "not-installed", "fail"
  service other:  "ok", "fail" (its output on standard output, exit 1)
  models list:    prints the file $FAKE_TAVREL_LIST, exits $FAKE_TAVREL_LIST_EXIT
  models fetch:   "fetch-ok" (two progress lines, an end record), "fetch-hash"
                  (an end record with a SHA-256 mismatch, exit 1),
                  "fetch-odd-end" (an end record whose error is a number,
                  exit 1), "fetch-crash" (no end record, exit 3),
                  "fetch-hang" (one progress line, then waits),
                  "fetch-offline" (an end record of libcurl's words with
                  the failure kind "no_route", exit 1),
                  "fetch-long" (a line of 64 KiB + 1, then waits)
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

if args[:2] == ["models", "list"]:
    with open(os.environ["FAKE_TAVREL_LIST"]) as f:
        sys.stdout.write(f.read())
    sys.exit(int(os.environ.get("FAKE_TAVREL_LIST_EXIT", "0")))

if args[:2] == ["models", "fetch"]:
    import time

    def line(obj):
        print(json.dumps(obj), flush=True)

    names = args[args.index("-models") + 2:]
    if mode == "fetch-long":
        print("x" * (64 * 1024 + 1), flush=True)
        time.sleep(60)
    line({"asset": names[0] if names else "yolox_s", "done": 10, "total": 100})
    if mode == "fetch-hang":
        time.sleep(60)
    if mode == "fetch-crash":
        sys.exit(3)
    if mode == "fetch-odd-end":
        line({"finished": True, "error": 5})
        sys.exit(1)
    if mode == "fetch-offline":
        line({"finished": True, "dir": flag("-models"), "failure": "no_route",
              "error": "models: rtmpose_t: GET https://h/r.onnx: Couldn't resolve host name"})
        sys.exit(1)
    if mode == "fetch-hash":
        line({"finished": True, "error": "models: yolox_s: SHA-256 mismatch: got 00, want ff"})
        sys.exit(1)
    line({"asset": "yolox_s", "done": 100, "total": 100})
    line({"finished": True, "error": ""})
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
