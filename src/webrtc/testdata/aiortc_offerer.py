"""An independent WebRTC peer for the transport tests: offers a data
channel, takes the answer from a file and reports its connection state.

usage: aiortc_offerer.py <dir>   (writes <dir>/offer.sdp, reads
<dir>/answer.sdp, appends states to <dir>/state.txt)"""
import asyncio
import os
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription


async def main(folder):
    pc = RTCPeerConnection()
    channel = pc.createDataChannel("state")

    def report(what):
        with open(os.path.join(folder, "state.txt"), "a") as f:
            f.write(what + "\n")

    @pc.on("connectionstatechange")
    def on_state():
        report(pc.connectionState)

    @channel.on("open")
    def on_open():
        report("channel-open")

    await pc.setLocalDescription(await pc.createOffer())
    tmp = os.path.join(folder, "offer.tmp")
    with open(tmp, "w") as f:
        f.write(pc.localDescription.sdp)
    os.rename(tmp, os.path.join(folder, "offer.sdp"))

    answer_path = os.path.join(folder, "answer.sdp")
    for _ in range(600):
        if os.path.exists(answer_path):
            break
        await asyncio.sleep(0.05)
    with open(answer_path) as f:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=f.read(), type="answer"))
    await asyncio.sleep(60)
    await pc.close()


asyncio.run(main(sys.argv[1]))
