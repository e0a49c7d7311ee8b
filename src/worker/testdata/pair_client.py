#!/usr/bin/python3
"""The phone app's side of pairing, written apart from the hub's code: the
SRP client of src/srp/testdata, the seal keys of src/pairing/testdata and
their labels.json, python3-cryptography for the rest.

usage: pair_client.py HOST PAIR_PORT CODE WORKDIR [ACCOUNT_ID]

CODE is a setup code, or a pairing link ("tavrel://pair?...") whose "c" is
the code; a link with "t=1" carries an owner transfer code, which pairs a
hub that already has an owner. With ACCOUNT_ID the phone brings an account
key of its own under that account id.

Pairs over HTTPS with the hub's pairing listener, opens WorkerHello, checks
that tls_cert_sig is the hub identity's signature of the certificate it
saw, then calls the API listener with a P-256 client certificate it made
(written to WORKDIR). Prints one JSON object with what it found; exits 1
with a message on any failure. With TAVREL_PAIR_H2=1 in the environment the
app speaks HTTP/2 (python3-h2) and offers no other protocol.
"""
import datetime, hashlib, http.client, json, os, ssl, sys, urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "srp", "testdata"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "pairing", "testdata"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testkit"))

import h2_only  # noqa: E402
import srp_client  # noqa: E402
from seal_peer import key as seal_key  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

with open(os.path.join(HERE, "..", "..", "pairing", "testdata", "labels.json")) as f:
    LABELS = json.load(f)


def b64(data):
    import base64
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    import base64
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


class Hub:
    """One kept-alive HTTPS connection that remembers the certificate seen."""

    def __init__(self, host, port, cert=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # the app trusts the certificate by tls_cert_sig
        if cert:
            ctx.load_cert_chain(*cert)
        self.conn = http.client.HTTPSConnection(host, port, context=ctx, timeout=10)
        self.conn.connect()
        self.cert_der = self.conn.sock.getpeercert(binary_form=True)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        headers = {} if body is None else {"Content-Type": "application/json"}
        self.conn.request(method, path, body=data, headers=headers)
        r = self.conn.getresponse()
        text = r.read().decode()
        return r.status, (json.loads(text) if text else None)


class H2Hub(Hub):
    """The same over HTTP/2, on a connection that offers only "h2"."""

    def __init__(self, host, port, cert=None):
        try:
            self.conn = h2_only.H2OnlyConnection(host, port, cert)
        except (OSError, RuntimeError) as e:
            fail("the hub over h2: %s" % e)
        self.cert_der = self.conn.cert_der

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        fields = [] if body is None else [("content-type", "application/json")]
        try:
            status, _, text = self.conn.request(method, path, data, fields)
        except (OSError, RuntimeError) as e:
            fail("the hub over h2: %s" % e)
        return status, (json.loads(text) if text else None)


def connect(host, port, cert=None):
    return (H2Hub if os.environ.get("TAVREL_PAIR_H2") == "1" else Hub)(host, port, cert)


def owner_key(workdir):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Anna's phone")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30)).sign(key, hashes.SHA256()))
    cert_path, key_path = os.path.join(workdir, "owner.crt"), os.path.join(workdir, "owner.key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    point = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    return point, cert.public_bytes(serialization.Encoding.DER), (cert_path, key_path)


def read_code(text):
    """The code, whether it transfers, and the worker id a link names."""
    if not text.startswith("tavrel://pair?"):
        return text, False, None
    query = urllib.parse.urlsplit(text).query
    keys = [k for k, _ in urllib.parse.parse_qsl(query)]
    values = dict(urllib.parse.parse_qsl(query))
    if keys[:4] != ["v", "id", "h", "c"] or values["v"] != "1":
        fail("not a pairing link: " + text)
    return values["c"], values.get("t") == "1", values["id"]


def account_key():
    key = ec.generate_private_key(ec.SECP256R1())
    return key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def main():
    host, port, workdir = sys.argv[1], int(sys.argv[2]), sys.argv[4]
    code, transfer, link_worker = read_code(sys.argv[3])
    account_id = sys.argv[5] if len(sys.argv) > 5 else None
    hub = connect(host, port)
    tls_seen = hashlib.sha256(hub.cert_der).digest()

    status, info = hub.call("GET", "/v1/info")
    # Only a transfer code pairs a hub that has an owner.
    if status != 200 or info["paired"] != transfer:
        fail("info: %d %s" % (status, info))
    # The app binds the pairing to the hub it sees before it sends the code.
    if link_worker is not None and info.get("worker_id") != link_worker:
        fail("info names another hub: %s" % info)
    status, start = hub.call("POST", "/v1/pair/start", {})
    if status != 200:
        fail("start: %d %s" % (status, start))
    session, salt, B = unb64(start["session"]), unb64(start["salt"]), unb64(start["B"])
    c = srp_client.client("ok", LABELS["srp_user"], code, salt, B)
    status, verify = hub.call("POST", "/v1/pair/verify", {"session": b64(session), "A": b64(c["A"]),
                                                         "M1": b64(c["M1"])})
    if status != 200 or unb64(verify["M2"]) != c["M2"]:
        fail("verify: %d %s" % (status, verify))

    point, cert_der, cert_files = owner_key(workdir)
    hello = {"owner_public_key": b64(point), "owner_cert": b64(cert_der), "device_name": "Anna's phone",
             "tls_seen": b64(tls_seen)}
    if account_id:
        hello["owner_account_key"] = b64(account_key())
        hello["account_id"] = account_id
    nonce = bytes(12)
    box = ChaCha20Poly1305(seal_key(c["K"], session, LABELS["app_key"])).encrypt(
        nonce, json.dumps(hello).encode(), session)
    status, reply = hub.call("POST", "/v1/pair/exchange", {"session": b64(session), "box": b64(box)})
    if status != 200:
        fail("exchange: %d %s" % (status, reply))
    plain = ChaCha20Poly1305(seal_key(c["K"], session, LABELS["worker_key"])).decrypt(
        nonce, unb64(reply["box"]), session)
    worker = json.loads(plain)
    if worker["worker_id"] != info.get("worker_id"):
        fail("WorkerHello names another hub than info")
    if worker["worker_tls_cert"] != b64(hub.cert_der):
        fail("WorkerHello names another certificate")
    binding = LABELS["tls_binding"].encode() + tls_seen.hex().encode()
    Ed25519PublicKey.from_public_bytes(unb64(worker["worker_public_key"])).verify(
        unb64(info["tls_cert_sig"]), binding)

    api = connect(host, worker["api_port"], cert_files)
    status, account = api.call("GET", "/v1/owner/account-key")
    # The same connection again: every request is classified anew.
    status2, _ = api.call("GET", "/v1/owner/account-key")
    print(json.dumps({"worker_id": worker["worker_id"], "name": worker["name"], "api_status": status,
                      "api_status_again": status2, "account": account, "owner_key": point.hex()}))


if __name__ == "__main__":
    main()
