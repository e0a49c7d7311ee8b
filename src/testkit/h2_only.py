#!/usr/bin/python3
"""An HTTPS client that offers only "h2" in ALPN (python3-h2), as an app
that speaks nothing else: curl offers http/1.1 beside h2 even with
--http2-prior-knowledge. It fails when the server chooses no h2.

usage: h2_only.py HOST PORT METHOD PATH [--cert FILE --key FILE]
                  [--data BODY] [--max-time SECONDS] [--head FILE] [--out FILE]

Prints the reply's body, then a line with its status (as curl does with
-w "\\n%{http_code}"). --head writes the status line and fields to FILE as
curl's -D does; --out writes the body to FILE as it comes, for a stream
read until --max-time (exit 28, as curl's time-out), instead of printing
it. Exits 1 with a message on any other failure.
"""
import argparse, socket, ssl, sys, time

import h2.config
import h2.connection
import h2.events
import h2.exceptions


class H2OnlyConnection:
    """One TLS connection that chose h2, for requests one after the other."""

    def __init__(self, host, port, cert=None, timeout=10):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        if cert:
            ctx.load_cert_chain(*cert)
        self.sock = ctx.wrap_socket(socket.create_connection((host, port), timeout=timeout), server_hostname=host)
        if self.sock.selected_alpn_protocol() != "h2":
            raise RuntimeError("the server did not choose h2")
        self.cert_der = self.sock.getpeercert(binary_form=True)
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.h2.initiate_connection()
        self.sock.sendall(self.h2.data_to_send())

    def request(self, method, path, data=None, fields=(), on_head=None, on_data=None, deadline=None):
        """(status, fields, body): on_head(status, fields) is told the head as
        it comes, and body is what on_data did not take. With a deadline
        (time.monotonic()), a reply not ended by then raises TimeoutError."""
        sid = self.h2.get_next_available_stream_id()
        head = [(":method", method), (":scheme", "https"), (":authority", "hub"), (":path", path)]
        head += list(fields)
        if data is not None:
            head.append(("content-length", str(len(data))))
        self.h2.send_headers(sid, head, end_stream=data is None)
        if data is not None:
            self.h2.send_data(sid, data, end_stream=True)
        self.sock.sendall(self.h2.data_to_send())
        status, got, body = None, [], b""
        while True:
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError()
                self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the server closed the connection")
            for event in self.h2.receive_data(chunk):
                if getattr(event, "stream_id", None) != sid:
                    continue
                if isinstance(event, h2.events.ResponseReceived):
                    got = event.headers
                    status = int(dict(got)[":status"])
                    if on_head is not None:
                        on_head(status, got)
                elif isinstance(event, h2.events.DataReceived):
                    if on_data is None:
                        body += event.data
                    else:
                        on_data(event.data)
                    self.h2.acknowledge_received_data(event.flow_controlled_length, sid)
                elif isinstance(event, h2.events.StreamEnded):
                    self.sock.sendall(self.h2.data_to_send())
                    return status, got, body
                elif isinstance(event, h2.events.StreamReset):
                    raise RuntimeError("the server reset the stream")
            self.sock.sendall(self.h2.data_to_send())


def main():
    p = argparse.ArgumentParser()
    for name in ("host", "port", "method", "path"):
        p.add_argument(name)
    for name in ("--cert", "--key", "--data", "--head", "--out"):
        p.add_argument(name)
    p.add_argument("--max-time", type=float, default=30)
    a = p.parse_args()
    out = open(a.out, "wb") if a.out else None

    def take(data):
        out.write(data)
        out.flush()

    def head(status, got):
        with open(a.head, "w") as f:
            f.write("HTTP/2 %d\r\n" % status)
            f.writelines("%s: %s\r\n" % (n, v) for n, v in got if not n.startswith(":"))
            f.write("\r\n")

    fields = [] if a.data is None else [("content-type", "application/json")]
    try:
        c = H2OnlyConnection(a.host, int(a.port), (a.cert, a.key) if a.cert else None, a.max_time)
        status, _, body = c.request(a.method, a.path, None if a.data is None else a.data.encode(), fields,
                                      head if a.head else None, take if out else None, time.monotonic() + a.max_time)
    except (TimeoutError, socket.timeout):
        sys.exit(28)
    except (OSError, RuntimeError, h2.exceptions.ProtocolError) as e:
        print(e, file=sys.stderr)
        sys.exit(1)
    finally:
        if out:
            out.close()
    sys.stdout.buffer.write(body + b"\n" + str(status).encode())


if __name__ == "__main__":
    main()
