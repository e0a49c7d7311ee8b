#!/usr/bin/python3
"""A hostile HTTP/2 client for the server's peer tests.

h2_hostile.py PORT CASE [WAIT] sends one case's frames over TLS with ALPN
"h2" and prints, one line each, what the server answered: "SETTING <name>
<value>", "GOAWAY <code>", "RST <stream> <code>", "STATUS <stream>
<status>", "ENDED <stream>"; then "DATA <stream> <bytes>" for each stream
that got a body, and "END" once the server closed (or "OPEN" when it still
held the connection after WAIT seconds). A paced case gives back the window
of each DATA frame after a pause, as a slow reader does.
h2_hostile.py PORT CASE WAIT hold stops partway, inside a frame's header
(see hold_at), once the server has answered a PING sent before it (a case
of HELD_READING once it has sent all and read to where it holds); prints
"HELD" and sends the rest once a line comes on standard input:
the case in flight, the server still on it, while the test does what it
must meanwhile. Without the PING's answer it ends, printing no "HELD".
h2_hostile.py --seed CASE prints the case's bytes, preface first, with floods
just past the server's bounds, for a fuzz seed instead.
"""
import socket
import ssl
import sys
import time

from h2.errors import ErrorCodes
from h2.settings import SettingCodes
from hpack import Decoder, Encoder
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              PriorityFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# Seconds a paced case waits before giving back a DATA frame's window.
PACED = {"steady_reader": 0.05}
# Whole frames of a flood a held case sends first: some of the flood, far
# below any of the server's bounds (8 CONTINUATION frames the lowest).
HELD_FLOOD = {name: 5 for name in ("rapid_reset", "continuation_flood", "settings_flood", "ping_flood",
                                   "empty_data_flood", "priority_storm")}
HELD_PING = b"heldheld"
# A case that holds by what it does not read, where it holds: slow_reader
# once stream 3 is answered, stream 1 at its window.
HELD_READING = {"slow_reader": lambda f: isinstance(f, (HeadersFrame, DataFrame)) and f.stream_id == 3 and
                "END_STREAM" in f.flags}


def request(enc, sid, path="/v1/status", method="GET", end=True, extra=(), end_headers=True):
    f = HeadersFrame(sid)
    f.data = enc.encode([(":method", method), (":scheme", "https"), (":authority", "hub"), (":path", path)] +
                        list(extra))
    if end_headers:
        f.flags.add("END_HEADERS")
    if end:
        f.flags.add("END_STREAM")
    return f.serialize()


def literal(name, value, huffman=False):
    """A literal field without indexing, its value given as raw string bytes."""
    def length(n, prefix, flag=0):
        limit = (1 << prefix) - 1
        if n < limit:
            return bytes([flag | n])
        out = [flag | limit]
        n -= limit
        while n >= 128:
            out.append(n % 128 + 128)
            n //= 128
        out.append(n)
        return bytes(out)
    return b"\x00" + length(len(name), 7) + name + length(len(value), 7, 0x80 if huffman else 0) + value


def block(sid, data, first_end_stream=True, piece=16384):
    """data as a HEADERS frame and CONTINUATION frames of at most piece bytes."""
    parts = [data[i:i + piece] for i in range(0, len(data), piece)] or [b""]
    h = HeadersFrame(sid, data=parts[0])
    if first_end_stream:
        h.flags.add("END_STREAM")
    frames = [h]
    for p in parts[1:]:
        frames.append(ContinuationFrame(sid, data=p))
    frames[-1].flags.add("END_HEADERS")
    return b"".join(f.serialize() for f in frames)


def case_bytes(name, flood=20000):
    """The case's frames; a flood is flood frames long."""
    enc = Encoder()
    # No dynamic table, and its first block says so: the server allows none
    # once its SETTINGS are acknowledged, as a held case's are before it
    # sends a header block.
    enc.header_table_size = 0
    if name == "ok":
        return request(enc, 1)
    if name == "preface_only":
        return b""
    if name == "slow_body":
        return request(enc, 1, "/v1/echo", "POST", end=False)
    if name == "slow_reader":
        # The connection's window opens wide, stream 1's never does.
        return (WindowUpdateFrame(0, window_increment=1 << 30).serialize() + request(enc, 1, "/v1/big") +
                request(enc, 3))
    if name == "connection_window_zero":
        # Stream windows open wide, the connection's never does.
        return (SettingsFrame(0, settings={SettingCodes.INITIAL_WINDOW_SIZE: 1 << 30}).serialize() +
                request(enc, 1, "/v1/big"))
    if name == "steady_reader":
        # 4 KiB of window at a time, given back as it is read.
        return (SettingsFrame(0, settings={SettingCodes.INITIAL_WINDOW_SIZE: 4096}).serialize() +
                request(enc, 1, "/file"))
    if name == "rapid_reset":
        out = b""
        for i in range(min(flood, 1000)):
            sid = 1 + 2 * i
            out += request(enc, sid) + RstStreamFrame(sid, error_code=ErrorCodes.CANCEL).serialize()
        return out
    if name == "continuation_flood":
        out = HeadersFrame(1, data=enc.encode([(":method", "GET"), (":scheme", "https"), (":path", "/")])).serialize()
        for i in range(flood // 64):
            out += ContinuationFrame(1, data=literal(b"x-flood", b"a" * 100)).serialize()
        return out
    if name == "large_head":
        return block(1, enc.encode([(":method", "GET"), (":scheme", "https"), (":authority", "hub"),
                                    (":path", "/v1/status")]) +
                     b"".join(literal(b"x-big-%d" % i, b"v" * 1000) for i in range(40)))
    if name == "table_size_update":
        # A dynamic table size update to 2^20, past the 4096 the server allows.
        return block(1, b"\x3f\xe1\xff\x3f" + enc.encode([(":method", "GET")]))
    if name == "huge_field":
        return block(1, enc.encode([(":method", "GET"), (":scheme", "https"), (":path", "/")]) +
                     literal(b"x-huge", b"a" * 100000))
    if name == "huffman_garbage":
        # An EOS symbol (30 one bits) inside a Huffman string.
        return block(1, enc.encode([(":method", "GET"), (":scheme", "https"), (":path", "/")]) +
                     literal(b"x-bad", b"\xff\xff\xff\xff\xff", huffman=True))
    if name == "settings_flood":
        return SettingsFrame(0).serialize() * flood
    if name == "ping_flood":
        return PingFrame(0, opaque_data=b"12345678").serialize() * flood
    if name == "empty_data_flood":
        return request(enc, 1, "/v1/echo", "POST", end=False) + DataFrame(1, data=b"").serialize() * flood
    if name == "window_overflow":
        return WindowUpdateFrame(0, window_increment=0x7fffffff).serialize()
    if name == "stream_window_overflow":
        return (request(enc, 1, "/v1/echo", "POST", end=False) +
                WindowUpdateFrame(1, window_increment=0x7fffffff).serialize())
    if name == "priority_storm":
        return b"".join(PriorityFrame(1 + 2 * (i % 500), depends_on=0, stream_weight=16).serialize()
                        for i in range(flood))
    if name == "closed_stream":
        return request(enc, 1) + DataFrame(1, data=b"late").serialize()
    if name == "h2c_upgrade":
        return request(enc, 1, extra=[("connection", "Upgrade, HTTP2-Settings"), ("upgrade", "h2c"),
                                      ("http2-settings", "AAMAAABkAARAAAAAAAIAAAAA")])
    if name == "reset_waiting":
        return b""  # sent by main, with a pause
    raise SystemExit("no such case: " + name)


class Reader:
    """What the server sends on sock, printed frame by frame as it comes."""

    def __init__(self, sock, pace=None):
        self.sock, self.pace = sock, pace
        self.dec = Decoder()
        self.data = {}
        self.buf = b""
        self.closed = False

    def read(self, wait, until=None):
        """Reads for wait seconds or until the server closes; with until,
        only until a frame it is true of (True then)."""
        deadline = time.monotonic() + wait
        while not self.parse(until):
            if self.closed or time.monotonic() >= deadline:
                return False
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                got = self.sock.recv(65536)
            except socket.timeout:
                return False
            except (ConnectionError, ssl.SSLError):
                got = b""
            self.closed = not got
            self.buf += got
        return True

    def parse(self, until):
        """Shows the whole frames read; True once until is true of one."""
        while len(self.buf) >= 9:
            frame, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
            if len(self.buf) < 9 + length:
                break
            frame.parse_body(memoryview(self.buf[9:9 + length]))
            self.buf = self.buf[9 + length:]
            self.show(frame)
            if until is not None and until(frame):
                return True
        return False

    def show(self, frame):
        if isinstance(frame, GoAwayFrame):
            print("GOAWAY", ErrorCodes(frame.error_code).name, flush=True)
        elif isinstance(frame, RstStreamFrame):
            print("RST", frame.stream_id, ErrorCodes(frame.error_code).name, flush=True)
        elif isinstance(frame, HeadersFrame):
            for k, v in self.dec.decode(frame.data):
                if k == ":status":
                    print("STATUS", frame.stream_id, v, flush=True)
        elif isinstance(frame, DataFrame):
            self.data[frame.stream_id] = self.data.get(frame.stream_id, 0) + len(frame.data)
            if self.pace is not None and frame.data:
                time.sleep(self.pace)
                self.sock.sendall(WindowUpdateFrame(0, window_increment=len(frame.data)).serialize() +
                                  WindowUpdateFrame(frame.stream_id, window_increment=len(frame.data)).serialize())
        if isinstance(frame, (HeadersFrame, DataFrame)) and "END_STREAM" in frame.flags:
            print("ENDED", frame.stream_id, flush=True)
        if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
            for key, value in frame.settings.items():
                try:
                    key = SettingCodes(key).name
                except ValueError:
                    pass
                print("SETTING", key, value, flush=True)
            ack = SettingsFrame(0)
            ack.flags.add("ACK")
            try:
                self.sock.sendall(ack.serialize())
            except (ConnectionError, ssl.SSLError):
                pass

    def finish(self):
        for sid, n in sorted(self.data.items()):
            print("DATA", sid, n, flush=True)
        print("END" if self.closed else "OPEN", flush=True)


def hold_at(name, first):
    """Where a held case stops, and where before that the server is to have
    answered a PING: 5 bytes into the header of the case's frame
    HELD_FLOOD[name] (its first by default), the PING just before that frame
    unless a header block is open there. http1_preface holds before any byte,
    as its first one ends the connection."""
    if name == "http1_preface":
        return 0, None
    start = at = len(PREFACE) + len(SettingsFrame(0).serialize())
    for _ in range(HELD_FLOOD.get(name, 0)):
        at += 9 + int.from_bytes(first[at:at + 3], "big")
    return at + 5, start if name == "continuation_flood" else at


def main():
    if sys.argv[1] == "--seed":
        sys.stdout.buffer.write(PREFACE + SettingsFrame(0).serialize() + case_bytes(sys.argv[2], 1100))
        return
    port, name = int(sys.argv[1]), sys.argv[2]
    wait = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    held = len(sys.argv) > 4 and sys.argv[4] == "hold"
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10), server_hostname="hub")
    if sock.selected_alpn_protocol() != "h2":
        raise SystemExit("no h2")
    first = b"GET / HTTP/1.1\r\nHost: hub\r\n\r\n" if name == "http1_preface" else PREFACE + SettingsFrame(
        0).serialize() + case_bytes(name)
    reader = Reader(sock, PACED.get(name))
    try:
        if held and name in HELD_READING:
            sock.sendall(first)
            if not reader.read(10, until=HELD_READING[name]):
                raise SystemExit("the case did not come to where it holds")
            print("HELD", flush=True)
            sys.stdin.readline()
            first = b""
        elif held:
            # Each part out as it is sent, not behind an acknowledgement.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            cut, barrier = hold_at(name, first)
            if barrier is not None:
                sock.sendall(first[:barrier] + PingFrame(0, opaque_data=HELD_PING).serialize())
                if not reader.read(10, until=lambda f: isinstance(f, PingFrame) and "ACK" in f.flags and
                                   f.opaque_data == HELD_PING):
                    raise SystemExit("the server did not answer the PING before the hold")
                first, cut = first[barrier:], cut - barrier
            sock.sendall(first[:cut])
            print("HELD", flush=True)
            sys.stdin.readline()
            first = first[cut:]
        sock.sendall(first)
        if name == "reset_waiting":
            # Ten handlers that wait for their stop, reset once they run.
            enc = Encoder()
            sock.sendall(b"".join(request(enc, 1 + 2 * i, "/v1/wait") for i in range(10)))
            time.sleep(0.5)
            sock.sendall(b"".join(RstStreamFrame(1 + 2 * i, error_code=ErrorCodes.CANCEL).serialize()
                                  for i in range(10)))
            print("RESET 10", flush=True)
    except (ConnectionError, ssl.SSLError):
        pass
    reader.read(wait)
    reader.finish()


main()
