"""A viewer of "state" data channels written with python3-aiortc: opens the
channels of <dir>/plan.json, sends each channel's messages once it is open
and reports every message it receives, one line each.

plan.json: {"channels": [{"label": "state", "send": [{"text": "..."} or
{"binary": "..."}]}], "audio": "sendonly"}; with "audio", an audio m-line
of that direction sends silence from the start.

usage: state_peer.py <dir> <dir of aiortc_signal.py>
(writes <dir>/offer.sdp, reads <dir>/answer.sdp, appends to
<dir>/state.txt, stops when <dir>/stop appears)"""
import asyncio
import json
import os
import sys

sys.path.insert(0, sys.argv[2])
from aiortc import RTCPeerConnection  # noqa: E402
from aiortc.mediastreams import AudioStreamTrack  # noqa: E402
from aiortc_signal import exchange, until_stopped  # noqa: E402


async def main(folder):
    out = open(os.path.join(folder, "state.txt"), "a", buffering=1)

    def report(line):
        out.write(line + "\n")
        out.flush()

    with open(os.path.join(folder, "plan.json")) as f:
        plan = json.load(f)
    pc = RTCPeerConnection()
    for index, spec in enumerate(plan["channels"]):
        channel = pc.createDataChannel(spec["label"])

        def on_open(channel=channel, index=index, spec=spec):
            report("open %d" % index)
            for m in spec.get("send", []):
                if "binary" in m:
                    channel.send(m["binary"].encode())
                else:
                    channel.send(m["text"])

        def on_message(m, index=index):
            if isinstance(m, str):
                report("msg %d %s" % (index, m))
            else:
                report("binary %d %d" % (index, len(m)))

        channel.on("open", on_open)
        channel.on("message", on_message)
        channel.on("close", lambda index=index: report("closed %d" % index))

    if "audio" in plan:
        pc.addTransceiver(AudioStreamTrack(), direction=plan["audio"])
    await exchange(pc, folder)
    await until_stopped(folder)
    await pc.close()


asyncio.run(main(sys.argv[1]))
