"""Opens and makes sealed rule secrets from their documented layout alone:
"sealed.v1." + unpadded standard base64 of nonce (12) | ciphertext | tag (16),
AES-256-GCM under SHA-256(label | key), the additional data given in hex.

  seal_peer.py open KEY_HEX AAD_HEX SEALED  -> prints the plain text
  seal_peer.py seal KEY_HEX AAD_HEX PLAIN   -> prints a sealed value"""
import base64
import hashlib
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

LABEL = b"tavrel-rules-secrets-1\x00"
PREFIX = "sealed.v1."

verb, key_hex, aad_hex, value = sys.argv[1:5]
cipher = AESGCM(hashlib.sha256(LABEL + bytes.fromhex(key_hex)).digest())
aad = bytes.fromhex(aad_hex)
if verb == "open":
    assert value.startswith(PREFIX)
    raw = value[len(PREFIX):]
    raw = base64.b64decode(raw + "=" * (-len(raw) % 4), validate=True)
    print(cipher.decrypt(raw[:12], raw[12:], aad).decode(), end="")
else:
    nonce = os.urandom(12)
    sealed = base64.b64encode(nonce + cipher.encrypt(nonce, value.encode(), aad)).decode().rstrip("=")
    print(PREFIX + sealed, end="")
