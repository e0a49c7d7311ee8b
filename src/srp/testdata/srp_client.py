#!/usr/bin/python3
"""An SRP-6a client of RFC 5054 (3072-bit group, SHA-256), written apart
from the hub's code, for checking the hub's server side.

usage: srp_client.py VARIANT USER PASSWORD SALT_HEX B_HEX
Prints one JSON object: the verifier, and A, M1, K and the expected M2 of a
client run against the server value B. VARIANT "ok" follows RFC 5054;
"g1" uses the generator as one byte in k and M1; "unpadded" hashes A and B
without padding (a is chosen so that A has a leading zero byte).
"""
import hashlib, json, secrets, sys

N = int("""
FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08
8A67CC74 020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B
302B0A6D F25F1437 4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9
A637ED6B 0BFF5CB6 F406B7ED EE386BFB 5A899FA5 AE9F2411 7C4B1FE6
49286651 ECE45B3D C2007CB8 A163BF05 98DA4836 1C55D39A 69163FA8
FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB 9ED52907 7096966D
670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B E39E772C
180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718
3995497C EA956AE5 15D22618 98FA0510 15728E5A 8AAAC42D AD33170D
04507A33 A85521AB DF1CBA64 ECFB8504 58DBEF0A 8AEA7157 5D060C7D
B3970F85 A6E1E4C7 ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226
1AD2EE6B F12FFA06 D98A0864 D8760273 3EC86A64 521F2B18 177B200C
BBE11757 7A615D6C 770988C0 BAD946E2 08E24FA0 74E5AB31 43DB5BFC
E0FD108E 4B82D120 A93AD2CA FFFFFFFF FFFFFFFF""".replace(" ", "").replace("\n", ""), 16)
g = 5
L = 384


def H(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p)
    return h.digest()


def pad(x):
    return x.to_bytes(L, "big")


def short(x):
    return x.to_bytes((x.bit_length() + 7) // 8, "big")


def client(variant, user, password, salt, B_bytes):
    """One client run against the server value B: the verifier, A, M1, K
    and the expected M2, all as bytes."""
    user_b, pw_b = user.encode(), password.encode()
    B = int.from_bytes(B_bytes, "big")
    g_bytes = bytes([g]) if variant == "g1" else pad(g)
    enc = short if variant == "unpadded" else pad

    x = int.from_bytes(H(salt, H(user_b + b":" + pw_b)), "big")
    v = pow(g, x, N)
    k = int.from_bytes(H(short(N), g_bytes), "big")
    while True:
        a = secrets.randbits(256) | 1
        A = pow(g, a, N)
        if variant != "unpadded" or A < 1 << (8 * (L - 1)):
            break
    u = int.from_bytes(H(enc(A), enc(B)), "big")
    S = pow((B - k * pow(g, x, N)) % N, a + u * x, N)
    K = H(pad(S))
    hx = bytes(p ^ q for p, q in zip(H(short(N)), H(g_bytes)))
    M1 = H(hx, H(user_b), salt, enc(A), enc(B), K)
    M2 = H(pad(A), M1, K)
    return {"verifier": pad(v), "A": pad(A), "M1": M1, "K": K, "M2": M2}


def main():
    variant, user, password, salt_hex, b_hex = sys.argv[1:]
    out = client(variant, user, password, bytes.fromhex(salt_hex), bytes.fromhex(b_hex))
    print(json.dumps({name: value.hex() for name, value in out.items()}))


if __name__ == "__main__":
    main()
