"""An independent WebRTC peer for the peer-connection tests, written with
aiortc: offers an "echo" data channel and, in the audio mode, a send-receive
audio m-line with aiortc's own audio source; checks the echoes and counts
the audio frames it decodes from the hub.

usage: aiortc_peer.py <dir> data|audio   (writes <dir>/offer.sdp, reads
<dir>/answer.sdp, appends results to <dir>/state.txt)"""
import asyncio
import os
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack


def reporter(folder):
    def report(what):
        with open(os.path.join(folder, "state.txt"), "a") as f:
            f.write(what + "\n")
    return report


async def echoes(channel, replies, message):
    channel.send(message)
    got = await asyncio.wait_for(replies.get(), 20)
    return got == message


async def main(folder, mode):
    report = reporter(folder)
    pc = RTCPeerConnection()
    channel = pc.createDataChannel("echo")
    replies = asyncio.Queue()
    opened = asyncio.Event()
    channel.on("open", opened.set)
    channel.on("message", replies.put_nowait)

    @pc.on("connectionstatechange")
    def on_state():
        report("state " + pc.connectionState)

    @pc.on("track")
    def on_track(track):
        async def count():
            frames = 0
            while True:
                try:
                    await track.recv()
                except Exception:
                    return
                frames += 1
                if frames == 10:
                    report("heard")
        asyncio.ensure_future(count())

    if mode == "audio":
        pc.addTrack(AudioStreamTrack())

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

    await asyncio.wait_for(opened.wait(), 30)
    big = bytes((i * 7) & 255 for i in range(65536))
    ok = (await echoes(channel, replies, "hello") and await echoes(channel, replies, big)
          and await echoes(channel, replies, "x" * 65536))
    report("echo " + str(ok).lower())
    await asyncio.sleep(60)
    await pc.close()


asyncio.run(main(sys.argv[1], sys.argv[2]))
