"""A mosaic viewer written with python3-aiortc: says hello with "mosaic2" on
a "state" channel, has another endpoint's offer refused, renegotiates with a
receive-only video m-line (its abs-send-time extension renumbered 15 in the
offer the hub sees), asks for a one-cell mosaic, decodes the track and then
sends RTCP of its own: estimates, reception reports and picture-loss
indications, reporting each step.

usage: mosaic_peer.py <dir> <dir of aiortc_signal.py>
(writes <dir>/offer.sdp, reads <dir>/answer.sdp, appends to
<dir>/state.txt, stops when <dir>/stop appears)"""
import asyncio
import json
import os
import re
import sys

sys.path.insert(0, sys.argv[2])
from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.rtp import (RTCP_PSFB_APP, RTCP_PSFB_PLI, RtcpPsfbPacket,  # noqa: E402
                        RtcpReceiverInfo, RtcpRrPacket, pack_remb_fci)
from aiortc_signal import exchange, until_stopped  # noqa: E402


async def main(folder):
    out = open(os.path.join(folder, "state.txt"), "a", buffering=1)

    def report(line):
        out.write(line + "\n")
        out.flush()

    pc = RTCPeerConnection()
    state = pc.createDataChannel("state")
    opened = asyncio.Event()
    results = {}
    arrived = asyncio.Event()
    state.on("open", opened.set)

    def on_message(m):
        for msg in json.loads(m).get("messages", []):
            if msg.get("type") == "result":
                results[msg["id"]] = msg
                arrived.set()

    state.on("message", on_message)

    async def ask(request):
        state.send(json.dumps(request))
        while request["id"] not in results:
            arrived.clear()
            await asyncio.wait_for(arrived.wait(), 60)
        return results[request["id"]]

    frames = [0]

    @pc.on("track")
    def on_track(track):
        async def count():
            while True:
                try:
                    await track.recv()
                except Exception:
                    return
                frames[0] += 1
                if frames[0] in (1, 10, 30):
                    report("frames %d" % frames[0])
        asyncio.ensure_future(count())

    await exchange(pc, folder)
    await asyncio.wait_for(opened.wait(), 30)
    hello = await ask({"type": "hello", "id": "h", "features": ["mosaic2"]})
    report("features " + json.dumps(hello["features"]))

    other = RTCPeerConnection()
    other.addTransceiver("video", direction="recvonly")
    await other.setLocalDescription(await other.createOffer())
    refused = await ask({"type": "renegotiate", "id": "x", "sdp": other.localDescription.sdp})
    report("other " + json.dumps(refused["error"]))
    await other.close()

    transceiver = pc.addTransceiver("video", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    sdp = re.sub(r"a=extmap:\d+ (http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time)",
                 r"a=extmap:15 \1", pc.localDescription.sdp)
    answer = await ask({"type": "renegotiate", "id": "r", "sdp": sdp})
    report("renegotiated " + str(answer["ok"]).lower())
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
    shown = await ask({"type": "mosaic", "id": "m", "w": 0, "h": 0,
                       "cells": [{"did": "cam0", "w": 320, "h": 180}]})
    report("mosaic " + str(shown["ok"]).lower())

    receiver = transceiver.receiver
    for _ in range(600):
        if frames[0] >= 10:
            break
        await asyncio.sleep(0.1)
    media = next(iter(receiver._RTCRtpReceiver__remote_streams))
    own = receiver._RTCRtpReceiver__rtcp_ssrc

    async def send(packet, step):
        await receiver._send_rtcp(packet)
        report("step " + step)
        for _ in range(40):  # the test answers each step before the next
            if os.path.exists(os.path.join(folder, "next " + step)):
                return
            await asyncio.sleep(0.1)

    def remb(bps):
        return RtcpPsfbPacket(fmt=RTCP_PSFB_APP, ssrc=own, media_ssrc=0, fci=pack_remb_fci(bps, [media]))

    def rr(fraction):
        return RtcpRrPacket(ssrc=own, reports=[RtcpReceiverInfo(
            ssrc=media, fraction_lost=fraction, packets_lost=0, highest_sequence=0, jitter=0, lsr=0, dlsr=0)])

    await asyncio.sleep(4)  # past the first rate steps: only what this peer sends changes the mosaic now
    await send(RtcpPsfbPacket(fmt=RTCP_PSFB_PLI, ssrc=own, media_ssrc=media), "pli")
    for _ in range(20):
        await receiver._send_rtcp(RtcpPsfbPacket(fmt=RTCP_PSFB_PLI, ssrc=own, media_ssrc=media))
        await asyncio.sleep(0.05)
    await send(RtcpPsfbPacket(fmt=RTCP_PSFB_PLI, ssrc=own, media_ssrc=media), "pli flood")
    await send(remb(1000000), "remb 1000000")
    await send(remb(980000), "remb 980000")
    await send(remb(940000), "remb 940000")
    await send(remb(1 << 63), "remb 2^63")
    await send(rr(64), "loss 64")
    await send(rr(255), "loss 255")

    await until_stopped(folder)
    await pc.close()


asyncio.run(main(sys.argv[1]))
