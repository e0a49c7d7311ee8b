#!/usr/bin/python3
"""A hostile HTTP/2 client for the server's peer tests.

h2_hostile.py PORT CASE [WAIT] sends one case's frames over TLS with ALPN
"h2" and prints, one line each, what the server answered: "SETTING <name>
<value>", "GOAWAY <code>", "RST <stream> <code>", "STATUS <stream>
<status>", "ENDED <stream>"; then "DATA <stream> <bytes>" for each stream
that got a body, and "END" once the server closed (or "OPEN" when it still
held the connection after WAIT seconds). A paced case gives back the window
of each DATA frame after a pause, as a slow reader does.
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


def read_frames(sock, wait, pace=None):
    dec = Decoder()
    data = {}
    buf = b""
    closed = False
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            got = sock.recv(65536)
        except socket.timeout:
            break
        except (ConnectionError, ssl.SSLError):
            closed = True
            break
        if not got:
            closed = True
            break
        buf += got
        while len(buf) >= 9:
            frame, length = Frame.parse_frame_header(memoryview(buf[:9]))
            if len(buf) < 9 + length:
                break
            frame.parse_body(memoryview(buf[9:9 + length]))
            buf = buf[9 + length:]
            if isinstance(frame, GoAwayFrame):
                print("GOAWAY", ErrorCodes(frame.error_code).name, flush=True)
            elif isinstance(frame, RstStreamFrame):
                print("RST", frame.stream_id, ErrorCodes(frame.error_code).name, flush=True)
            elif isinstance(frame, HeadersFrame):
                for k, v in dec.decode(frame.data):
                    if k == ":status":
                        print("STATUS", frame.stream_id, v, flush=True)
            elif isinstance(frame, DataFrame):
                data[frame.stream_id] = data.get(frame.stream_id, 0) + len(frame.data)
                if pace is not None and frame.data:
                    time.sleep(pace)
                    sock.sendall(WindowUpdateFrame(0, window_increment=len(frame.data)).serialize() +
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
                    sock.sendall(ack.serialize())
                except (ConnectionError, ssl.SSLError):
                    pass
    for sid, n in sorted(data.items()):
        print("DATA", sid, n, flush=True)
    print("END" if closed else "OPEN", flush=True)


def main():
    if sys.argv[1] == "--seed":
        sys.stdout.buffer.write(PREFACE + SettingsFrame(0).serialize() + case_bytes(sys.argv[2], 1100))
        return
    port, name = int(sys.argv[1]), sys.argv[2]
    wait = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10), server_hostname="hub")
    if sock.selected_alpn_protocol() != "h2":
        raise SystemExit("no h2")
    first = b"GET / HTTP/1.1\r\nHost: hub\r\n\r\n" if name == "http1_preface" else PREFACE + SettingsFrame(
        0).serialize() + case_bytes(name)
    try:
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
    read_frames(sock, wait, PACED.get(name))


main()
