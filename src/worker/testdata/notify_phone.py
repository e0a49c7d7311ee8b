#!/usr/bin/python3
"""A phone of the notification tests, written from the formats the hub
documents, with python-cryptography.

stdin: one JSON request, by "op":
  "keys": a fresh notify key (base64url, no padding) and account key pair
          (private value and uncompressed public point in hex).
  "open": {"notify_key", "event_id", "device_id", "thumb", "pic", "picture"}
          opens the sealed thumbnail, picture key and picture; each comes
          back in hex, or null when it does not open.
  "sign": {"private", "worker_id", "account_id", "msg", "ts"} signs a
          relayed message in the viewer-signature form.
stdout: one JSON answer.
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PIC_KEY_LABEL = b"tavrel-pkey-1\n"
PICTURE_LABEL = b"tavrel-picture-v1\n"
THUMB_LABEL = b"tavrel-thumb-v1\n"
RELAY_LABEL = b"tavrel-relay-v1\n"


def b64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def enc(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def keys(_):
    priv = ec.generate_private_key(ec.SECP256R1())
    point = priv.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    return {"notify_key": enc(os.urandom(32)), "private": "%064x" % priv.private_numbers().private_value,
            "public": point.hex()}


def open_push(req):
    key = b64(req["notify_key"])
    device = (req["event_id"] + "\n" + req["device_id"]).encode()
    out = {"thumb": None, "picture": None}
    try:
        _, _, nonce, sealed = req["thumb"].split(".")
        out["thumb"] = AESGCM(key).decrypt(b64(nonce), b64(sealed), THUMB_LABEL + device).hex()
    except (InvalidTag, ValueError):
        pass
    try:
        _, pic_id, sealed_key = req["pic"].split(".")
        raw = b64(sealed_key)
        pic_key = AESGCM(key).decrypt(raw[:12], raw[12:], PIC_KEY_LABEL + device)
        picture = bytes.fromhex(req["picture"])
        out["picture"] = AESGCM(pic_key).decrypt(picture[:12], picture[12:], PICTURE_LABEL + pic_id.encode()).hex()
    except (InvalidTag, ValueError):
        pass
    return out


def sign(req):
    priv = ec.derive_private_key(int(req["private"], 16), ec.SECP256R1())
    digest = hashlib.sha256(req["msg"].encode()).hexdigest()
    text = RELAY_LABEL + (req["worker_id"] + "\n" + req["account_id"] + "\n" + digest).encode()
    r, s = decode_dss_signature(priv.sign(text, ec.ECDSA(hashes.SHA256())))
    return {"sig": "v1.%d.%s" % (req["ts"], enc(r.to_bytes(32, "big") + s.to_bytes(32, "big")))}


def main():
    req = json.load(sys.stdin)
    print(json.dumps({"keys": keys, "open": open_push, "sign": sign}[req["op"]](req)))


if __name__ == "__main__":
    main()
