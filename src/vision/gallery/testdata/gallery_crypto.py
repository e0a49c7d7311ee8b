"""Opens a gallery's sealed values from their documented layout alone.

Usage: gallery_crypto.py <gallery.db> <blobs dir> <key hex> <person id> <new name>

Derives the sub-keys with HKDF-SHA256 from the key and the stored salt, opens
the key check, every name, sample file and embedding (AES-GCM, nonce first,
associated data joined by 0x00), checks the group-name MACs, then seals
<new name> for <person id> and stores it. Prints what it opened as JSON.
"""
import hashlib
import hmac
import json
import os
import sqlite3
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

db_path, blobs, key_hex, person_id, new_name = sys.argv[1:]
key = bytes.fromhex(key_hex)
db = sqlite3.connect(db_path)
salt, tag = db.execute("SELECT salt, tag FROM keycheck WHERE id = 1").fetchone()


def derive(purpose):
    info = b"tavrel-gallery-v1 " + purpose
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(key)


def aad(*parts):
    return b"\x00".join(p.encode() if isinstance(p, str) else p for p in parts)


def open_sealed(k, sealed, *parts):
    return AESGCM(k).decrypt(sealed[:12], sealed[12:], aad(*parts))


keys = {p: derive(p.encode()) for p in ("blob", "embedding", "name", "keycheck", "mac")}
out = {"keycheck": open_sealed(keys["keycheck"], tag, "keycheck").decode()}
out["people"] = {pid: open_sealed(keys["name"], name, "name", "person", pid).decode()
                 for pid, name in db.execute("SELECT id, name FROM people")}
out["groups"] = {}
out["macs_match"] = True
for gid, name, mac in db.execute("SELECT id, name, name_mac FROM person_groups"):
    clear = open_sealed(keys["name"], name, "name", "group", gid).decode()
    out["groups"][gid] = clear
    want = hmac.new(keys["mac"], b"group-name\x00" + clear.lower().encode(), hashlib.sha256).digest()
    out["macs_match"] &= want == mac
out["files"] = {}
for sid, blob, thumb in db.execute("SELECT id, blob, thumb FROM samples"):
    for role, name in (("original", blob), ("thumb", thumb)):
        with open(os.path.join(blobs, name), "rb") as f:
            out["files"][sid + "/" + role] = open_sealed(keys["blob"], f.read(), "file", sid, role).hex()
out["embeddings"] = {}
for sid, variant, model, version, data in db.execute(
        "SELECT sample_id, variant, model_name, model_version, data FROM embeddings"):
    plain = open_sealed(keys["embedding"], data, "emb", sid, variant, model, version)
    out["embeddings"][sid + "/" + variant] = list(struct.unpack("<%df" % (len(plain) // 4), plain))

nonce = os.urandom(12)
sealed = nonce + AESGCM(keys["name"]).encrypt(nonce, new_name.encode(), aad("name", "person", person_id))
db.execute("UPDATE people SET name = ? WHERE id = ?", (sealed, person_id))
db.commit()
print(json.dumps(out))
