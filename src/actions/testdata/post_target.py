#!/usr/bin/python3
"""Scripted targets of rule deliveries, for the poster's peer tests.

argv: address port log-file [certificate key] (with them, https). Every request is appended to the log file as
one JSON line (path, headers, body). Paths:
  /status/<code>[?retry_after=<v>]  answers <code> (with Retry-After when given)
  /flaky/<key>/<n>/<code>            answers <code> to the first n requests of key, then 200
  /size/<n>                          200 with n body bytes
  /slow                              200, then one byte every 100 ms for 20 s
  /endless                           200 without a length, bytes as fast as they go, for 20 s
  /bighead                           200 with 17 KiB of header lines
  /redirect                          302 to /size/1
  /hang                              no answer for 60 s
  anything else                      200 "ok"
"""
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = open(sys.argv[3], "a", buffering=1)
LOCK = threading.Lock()
COUNTS = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        url = urllib.parse.urlsplit(self.path)
        with LOCK:
            LOG.write(json.dumps({"path": self.path, "headers": dict(self.headers.items()), "body": body}) + "\n")
        parts = url.path.strip("/").split("/")
        query = urllib.parse.parse_qs(url.query)
        if parts[0] == "status":
            extra = [("Retry-After", query["retry_after"][0])] if "retry_after" in query else []
            self.answer(int(parts[1]), b"answer", extra)
        elif parts[0] == "flaky":
            with LOCK:
                COUNTS[parts[1]] = COUNTS.get(parts[1], 0) + 1
                n = COUNTS[parts[1]]
            self.answer(int(parts[3]) if n <= int(parts[2]) else 200)
        elif parts[0] == "size":
            self.answer(200, b"x" * int(parts[1]))
        elif parts[0] == "slow":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                for _ in range(200):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
        elif parts[0] == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            end = time.time() + 20
            try:
                while time.time() < end:
                    self.wfile.write(b"x" * 65536)
            except OSError:
                pass
            self.close_connection = True
        elif parts[0] == "bighead":
            self.answer(200, b"ok", [("X-Filler-%d" % i, "y" * 100) for i in range(170)])
        elif parts[0] == "hang":
            time.sleep(60)
        elif parts[0] == "redirect":
            self.answer(302, b"", [("Location", "/size/1")])
        else:
            self.answer(200, b"ok")


server = ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
server.daemon_threads = True
if len(sys.argv) > 5:
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[4], sys.argv[5])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
