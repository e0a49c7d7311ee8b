"""An independent WebRTC peer for the transport tests: offers a data
channel, takes the answer from a file and reports its connection state.

usage: aiortc_offerer.py <dir>   (writes <dir>/offer.sdp, reads
<dir>/answer.sdp, appends states to <dir>/state.txt)"""
import asyncio
import os
import sys

from aiortc import RTCPeerConnection

from aiortc_signal import exchange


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

    await exchange(pc, folder)
    await asyncio.sleep(60)
    await pc.close()


asyncio.run(main(sys.argv[1]))
