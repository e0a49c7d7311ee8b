// Test helper: an independent reader of sealed values, python3-cryptography
// opening one from the raw gallery key and the layout documented in
// sealer.h (argv: key in hex, field label, record id, sealed text).
#pragma once

namespace tavrel::checkin::testing {

inline constexpr char kPythonOpen[] = R"(
import base64, hashlib, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, field, record, sealed = bytes.fromhex(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
assert sealed.startswith("v1.")
body = sealed[3:]
raw = base64.b64decode(body + "=" * (-len(body) % 4), validate=True)
cipher_key = hashlib.sha256(b"tavrel checkin seal v01\x00" + key).digest()
aad = field.encode() + b"\x00" + record.encode()
sys.stdout.write(AESGCM(cipher_key).decrypt(raw[:12], raw[12:], aad).decode())
)";

}  // namespace tavrel::checkin::testing
