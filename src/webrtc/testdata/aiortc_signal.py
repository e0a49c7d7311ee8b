"""Offer and answer through files, shared by the aiortc test peers: the
offer goes to <dir>/offer.sdp (written whole, then renamed), the answer is
read from <dir>/answer.sdp once the test has written it."""
import asyncio
import os

from aiortc import RTCSessionDescription


async def exchange(pc, folder):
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


async def until_stopped(folder, limit_s=180):
    """Returns once the test has written <dir>/stop, or after limit_s."""
    for _ in range(limit_s * 10):
        if os.path.exists(os.path.join(folder, "stop")):
            return
        await asyncio.sleep(0.1)
