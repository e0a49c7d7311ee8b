#!/usr/bin/python3
"""A stand-in for the system programs the permission list runs (pkexec,
systemctl, loginctl, ufw, firewall-cmd, gsettings, busctl), named by the link it is
started through. Appends its name and arguments to $FAKE_TOOLS_LOG (one
JSON list a line) and answers from $FAKE_TOOLS, a JSON object mapping the
command line joined by blanks (name first) to {"out": text, "exit": n};
unlisted command lines print nothing and exit 1.

pkexec runs the rest of its command line with PKEXEC_UID set to
$FAKE_PKEXEC_UID, unless an answer is listed for "pkexec" (then it only
answers, as when the prompt is dismissed)."""
import json
import os
import sys

name = os.path.basename(sys.argv[0])
argv = [name] + sys.argv[1:]
log = os.environ.get("FAKE_TOOLS_LOG")
if log:
    with open(log, "a") as f:
        f.write(json.dumps(argv) + "\n")
answers = json.loads(os.environ.get("FAKE_TOOLS", "{}"))

if name == "pkexec":
    if "pkexec" in answers:
        a = answers["pkexec"]
        sys.stdout.write(a.get("out", ""))
        sys.exit(a.get("exit", 0))
    env = dict(os.environ, PKEXEC_UID=os.environ.get("FAKE_PKEXEC_UID", "0"))
    os.execve(sys.argv[1], sys.argv[1:], env)

a = answers.get(" ".join(argv))
if a is None:
    sys.exit(1)
sys.stdout.write(a.get("out", ""))
sys.exit(a.get("exit", 0))
