"""A viewer of "frames:" data channels written with python3-aiortc: opens
the channels named on the command line (ordered and reliable), puts the
fragments of each access unit back together and reports every notice and
every whole unit with its SHA-256, one line each.

usage: frames_peer.py <dir> <label,label,...> <dir of aiortc_signal.py>
(writes <dir>/offer.sdp, reads <dir>/answer.sdp, appends to
<dir>/state.txt, stops when <dir>/stop appears)"""
import asyncio
import hashlib
import os
import struct
import sys

sys.path.insert(0, sys.argv[3])
from aiortc import RTCPeerConnection  # noqa: E402
from aiortc_signal import exchange, until_stopped  # noqa: E402

LAST = 2


def reporter(folder):
    out = open(os.path.join(folder, "state.txt"), "a", buffering=1)

    def report(line):
        out.write(line + "\n")
        out.flush()
    return report


def reassembler(label, report):
    state = {"cur": None}

    def on_message(m):
        if isinstance(m, str):
            report("notice %s %s" % (label, m))
            return
        if len(m) < 16 or len(m) > 16384 or m[0] != 1:
            report("bad %s header" % label)
            return
        flags = m[1]
        seq, = struct.unpack(">I", m[2:6])
        index, count = struct.unpack(">HH", m[6:10])
        ts, = struct.unpack(">I", m[10:14])
        cur = state["cur"]
        if index == 0:
            cur = state["cur"] = {"seq": seq, "flags": flags & ~LAST, "ts": ts, "count": count,
                                  "next": 0, "data": bytearray()}
        if (cur is None or cur["seq"] != seq or cur["next"] != index or cur["count"] != count
                or cur["flags"] != flags & ~LAST or cur["ts"] != ts
                or (index + 1 < count and len(m) != 16384)):
            report("bad %s fragment seq %d index %d" % (label, seq, index))
            state["cur"] = None
            return
        cur["data"] += m[16:]
        cur["next"] += 1
        last = index + 1 == count
        if bool(flags & LAST) != last:
            report("bad %s last flag seq %d" % (label, seq))
            return
        if last:
            data = bytes(cur["data"])
            report("unit %s %d %d %d %d %s" % (label, seq, cur["flags"], ts, len(data),
                                              hashlib.sha256(data).hexdigest()))
            state["cur"] = None
    return on_message


async def main(folder, labels):
    report = reporter(folder)
    pc = RTCPeerConnection()

    @pc.on("connectionstatechange")
    def on_state():
        report("state " + pc.connectionState)

    for label in labels.split(","):
        channel = pc.createDataChannel(label)
        channel.on("message", reassembler(label, report))
        channel.on("open", lambda label=label: report("open " + label))
        channel.on("close", lambda label=label: report("closed " + label))

    await exchange(pc, folder)
    await until_stopped(folder)
    await pc.close()


asyncio.run(main(sys.argv[1], sys.argv[2]))
