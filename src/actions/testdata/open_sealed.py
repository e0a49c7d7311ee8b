#!/usr/bin/python3
"""Opens the hub's sealed push pictures as the phone app does, from the
formats and labels the hub documents, with python-cryptography.

stdin: JSON {"notify_key", "event_id", "device_id", "thumb", "pic", "picture"}
(keys and the sealed picture in hex). stdout: JSON {"thumb", "picture"} in
hex, or an error and exit status 1.
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PIC_KEY_LABEL = b"tavrel-pkey-1\n"
PICTURE_LABEL = b"tavrel-picture-v1\n"
THUMB_LABEL = b"tavrel-thumb-v1\n"
KEY_ID_LABEL = b"tavrel-notify-key-v1\n"


def b64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def main():
    req = json.load(sys.stdin)
    key = bytes.fromhex(req["notify_key"])
    device = (req["event_id"] + "\n" + req["device_id"]).encode()

    version, key_id, nonce, sealed = req["thumb"].split(".")
    assert version == "1"
    want_id = base64.urlsafe_b64encode(hashlib.sha256(KEY_ID_LABEL + key).digest()[:8]).rstrip(b"=").decode()
    assert key_id == want_id, (key_id, want_id)
    thumb = AESGCM(key).decrypt(b64(nonce), b64(sealed), THUMB_LABEL + device)

    version, pic_id, sealed_key = req["pic"].split(".")
    assert version == "1" and len(pic_id) == 22
    raw = b64(sealed_key)
    pic_key = AESGCM(key).decrypt(raw[:12], raw[12:], PIC_KEY_LABEL + device)

    picture = bytes.fromhex(req["picture"])
    jpeg = AESGCM(pic_key).decrypt(picture[:12], picture[12:], PICTURE_LABEL + pic_id.encode())
    print(json.dumps({"thumb": thumb.hex(), "picture": jpeg.hex()}))


if __name__ == "__main__":
    main()
