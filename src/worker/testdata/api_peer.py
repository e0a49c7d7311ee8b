"""A phone on a live session's "api" data channel, written with
python3-aiortc and python3-cryptography: opens the channel, reads the
challenge, authenticates and sends requests (signed per request on a shared
session), reporting one line per outcome. The session may be opened on the
hub's listener or through the cloud: the test carries offer and answer.

usage: api_peer.py <dir> <owner|shared> <key.pem> <labels.json> <dir of aiortc_signal.py>
(writes <dir>/offer.sdp, reads <dir>/answer.sdp and <dir>/session.txt, and
the owner also the path of an event stream to read from <dir>/stream.txt
and of one to leave by closing the channel from <dir>/stream_close.txt,
appends to <dir>/state.txt, stops when <dir>/stop appears)"""
import asyncio
import base64
import hashlib
import json
import os
import struct
import sys
import time

sys.path.insert(0, sys.argv[5])
from aiortc import RTCPeerConnection  # noqa: E402
from aiortc_signal import exchange  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature  # noqa: E402


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sign_raw(key, text):
    r, s = decode_dss_signature(key.sign(text.encode(), ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def sign_der(key, text):
    return key.sign(text.encode(), ec.ECDSA(hashes.SHA256()))


def parse_frame(data):
    """id, seq, last, body of a binary frame; None when not valid."""
    if len(data) < 8 or len(data) > 16384 or data[0] != 1 or data[1] > 1:
        return None
    n = data[2]
    if n == 0 or n > 64 or len(data) < 7 + n:
        return None
    (seq,) = struct.unpack(">I", data[3 + n:7 + n])
    return data[3:3 + n].decode(), seq, data[1] == 1, data[7 + n:]


class Phone:
    def __init__(self, channel):
        self.channel = channel
        self.inbox = asyncio.Queue()
        channel.on("message", self.inbox.put_nowait)

    async def next(self):
        return await asyncio.wait_for(self.inbox.get(), 20)

    async def reply(self, message):
        """Sends a request; its status, headers, body bytes and JSON value."""
        self.channel.send(json.dumps(message))
        status, headers, body, value, frames = 0, {}, b"", None, 0
        while True:
            m = await self.next()
            if isinstance(m, bytes):
                f = parse_frame(m)
                if f is None or f[0] != message["id"]:
                    continue
                frames += 1
                body += f[3]
                if f[2]:
                    return status, headers, body, value, frames
                continue
            j = json.loads(m)
            if j.get("id") != message["id"] or "type" in j:
                continue
            status = j.get("status", status)
            headers = j.get("headers", headers)
            if j.get("binary"):
                continue
            if isinstance(j.get("body"), str):
                body += base64.b64decode(j["body"], validate=True)
            elif "body" in j:
                value = j["body"]
            if j.get("last"):
                return status, headers, body, value, frames

    async def auth(self, key, worker_id, nonce, labels):
        text = labels["channel_auth"] + worker_id + "\n" + nonce
        self.channel.send(json.dumps({"type": "auth", "id": "auth", "signature": b64url(sign_raw(key, text))}))
        while True:
            j = json.loads(await self.next())
            if j.get("type") == "auth":
                return j


async def main(folder, mode, key_path, labels_path):
    out = open(os.path.join(folder, "state.txt"), "a", buffering=1)

    def report(line):
        out.write(line + "\n")
        out.flush()

    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    with open(labels_path) as f:
        labels = json.load(f)
    pc = RTCPeerConnection()
    phone = Phone(pc.createDataChannel("api"))
    await exchange(pc, folder)
    with open(os.path.join(folder, "session.txt")) as f:
        session = f.read().strip()

    try:
        challenge = json.loads(await phone.next())
        worker_id, nonce = challenge["worker_id"], challenge["nonce"]
        report("challenge %s %s %d" % (challenge["type"], challenge["role"], len(nonce)))
        if mode == "owner":
            status, _, _, _, _ = await phone.reply({"id": "before", "method": "GET", "path": "/v1/metrics"})
            report("before auth metrics %d" % status)
        stranger = ec.generate_private_key(ec.SECP256R1())
        a = await phone.auth(stranger, worker_id, nonce, labels)
        report("auth stranger %s %s" % (a["ok"], a["role"]))
        a = await phone.auth(key, worker_id, nonce, labels)
        report("auth key %s %s" % (a["ok"], a["role"]))

        counter = [0]

        def request(method, path, signed=False, binary=False, rid=None):
            counter[0] += 1
            m = {"id": rid or "r%d" % counter[0], "method": method, "path": path}
            if binary:
                m["binary"] = True
            if signed:
                t = str(int(time.time()))
                text = labels["viewer_api"] + "\n".join(
                    [session, worker_id, t, m["id"], method, path, hashlib.sha256(b"").hexdigest()])
                m["viewer_sig"] = "v1.%s.%s" % (t, b64url(sign_der(key, text)))
            return m

        if mode == "owner":
            status, _, _, value, _ = await phone.reply(request("GET", "/v1/status"))
            report("status %d %s" % (status, "json" if isinstance(value, dict) else "other"))
            for binary in (False, True):
                status, headers, body, _, frames = await phone.reply(request("GET", "/v1/metrics", binary=binary))
                # Counters move between the two: compare the metric names.
                names = sorted({line.split()[2] for line in body.decode().splitlines() if line.startswith("# TYPE")})
                report("metrics %s %d %d %s %s" % ("binary" if binary else "text", status, frames,
                                                   headers.get("Content-Type", "").split(";")[0],
                                                   hashlib.sha256(" ".join(names).encode()).hexdigest()))
            # An event stream the test names: its whole body, as the phone reads it.
            stream_path = os.path.join(folder, "stream.txt")
            if os.path.exists(stream_path):
                with open(stream_path) as f:
                    path = f.read().strip()
                status, headers, body, _, _ = await phone.reply(request("GET", path))
                report("stream %d %s %s" % (status, headers.get("Content-Type", ""), json.dumps(body.decode())))
            # An event stream the phone leaves by closing its channel once
            # the first event came.
            close_path = os.path.join(folder, "stream_close.txt")
            if os.path.exists(close_path):
                with open(close_path) as f:
                    path = f.read().strip()
                m = request("GET", path)
                phone.channel.send(json.dumps(m))
                while True:
                    j = json.loads(await phone.next())
                    if j.get("id") == m["id"] and b"event: " in base64.b64decode(j.get("body", "")):
                        break
                report("stream first %d" % j.get("status", 0))
                phone.channel.close()
                report("closed")
        else:
            status, _, _, _, _ = await phone.reply(request("GET", "/v1/cameras"))
            report("unsigned %d" % status)
            signed = request("GET", "/v1/cameras", signed=True)
            status, _, _, value, _ = await phone.reply(signed)
            cameras = [c.get("did") for c in value.get("items", [])] if isinstance(value, dict) else []
            report("cameras %d %s" % (status, ",".join(cameras)))
            status, _, _, _, _ = await phone.reply(signed)
            report("replay %d" % status)
            status, _, _, _, _ = await phone.reply(request("GET", "/v1/metrics", signed=True))
            report("metrics %d" % status)
            status, _, body, value, frames = await phone.reply(request("GET", "/v1/cameras", signed=True, binary=True))
            report("cameras binary %d %s %d" % (status, "json" if isinstance(value, dict) else "other", frames))
        report("done")
    except Exception as e:  # noqa: BLE001
        report("error %r" % e)

    for _ in range(1800):
        if os.path.exists(os.path.join(folder, "stop")):
            break
        await asyncio.sleep(0.1)
    await pc.close()


asyncio.run(main(*sys.argv[1:5]))
