"""An independent WebRTC peer for the peer-connection tests, written with
aiortc: offers an "echo" data channel and, in the audio mode, a send-receive
audio m-line with aiortc's own audio source; checks the echoes and counts
the audio frames it decodes from the hub.

usage: aiortc_peer.py <dir> data|audio   (writes <dir>/offer.sdp, reads
<dir>/answer.sdp, appends results to <dir>/state.txt)"""
import asyncio
import os
import sys

from aiortc import RTCPeerConnection
from aiortc.mediastreams import AudioStreamTrack

from aiortc_signal import exchange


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

    await exchange(pc, folder)

    await asyncio.wait_for(opened.wait(), 30)
    big = bytes((i * 7) & 255 for i in range(65536))
    ok = (await echoes(channel, replies, "hello") and await echoes(channel, replies, big)
          and await echoes(channel, replies, "x" * 65536))
    report("echo " + str(ok).lower())
    await asyncio.sleep(60)
    await pc.close()


asyncio.run(main(sys.argv[1], sys.argv[2]))
