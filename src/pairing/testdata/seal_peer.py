#!/usr/bin/python3
"""The phone app's side of the pairing seal, written apart from the hub's
code (python3-cryptography), with the labels of labels.json.

usage: seal_peer.py SECRET_HEX SESSION_HEX APP_PLAINTEXT_HEX WORKER_BOX_HEX
Derives the app and worker keys by HKDF-SHA256 (secret K, salt the session
id, info the label), seals the app's plaintext with the app key and opens
the hub's box with the worker key, both ChaCha20-Poly1305 with a zero nonce
and the session id as additional data. Prints one JSON object: app_box and
worker_plaintext (hex; null when the box does not open).
"""
import json, os, sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def key(secret, salt, label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=label.encode()).derive(secret)


def main():
    secret, session, plaintext, worker_box = (bytes.fromhex(a) for a in sys.argv[1:])
    with open(os.path.join(os.path.dirname(__file__), "labels.json")) as f:
        labels = json.load(f)
    nonce = bytes(12)
    app_box = ChaCha20Poly1305(key(secret, session, labels["app_key"])).encrypt(nonce, plaintext, session)
    try:
        opened = ChaCha20Poly1305(key(secret, session, labels["worker_key"])).decrypt(nonce, worker_box, session).hex()
    except InvalidTag:
        opened = None
    print(json.dumps({"app_box": app_box.hex(), "worker_plaintext": opened}))


if __name__ == "__main__":
    main()
