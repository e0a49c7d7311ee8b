"""Opens many connections from one address to a TLS server and holds them:
half never send a byte (half-open), half finish the TLS handshake and send
nothing more (idle). Closed ones are opened again until stdin closes.

Usage: hold_connections.py SOURCE_IP HOST PORT COUNT
Prints "ready <idle connections held>" once the first round is open."""
import resource
import select
import socket
import ssl
import sys

source, host, port, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 256, count + 256))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE


def open_one(handshake):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(2)
    try:
        s.connect((host, port))
        if handshake:
            s = context.wrap_socket(s)
        return s
    except (OSError, ssl.SSLError):
        s.close()
        return None


def open_round(held):
    for i in range(count):
        if held[i] is None:
            held[i] = open_one(i % 2 == 1)


held = [None] * count
open_round(held)
idle = sum(1 for i, s in enumerate(held) if s is not None and i % 2 == 1)
print("ready", idle, flush=True)
while True:
    ready, _, _ = select.select([sys.stdin], [], [], 0.2)
    if ready and not sys.stdin.read(1):
        break
    for i, s in enumerate(held):
        if s is None:
            continue
        try:
            s.setblocking(False)
            if s.recv(1) == b"":
                s.close()
                held[i] = None
        except (BlockingIOError, ssl.SSLWantReadError):
            pass
        except (OSError, ssl.SSLError):
            s.close()
            held[i] = None
    open_round(held)
