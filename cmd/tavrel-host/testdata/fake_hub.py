#!/usr/bin/python3
"""Answers on a Unix socket the replies the real hub never gives, so the
host's handling of them can be tested: fake_hub.py <socket path> <log>.
Each request is appended to the log as one JSON list [method, path, body].
Prints "ready" once it listens."""
import http.server
import json
import socketserver
import sys

BIG = 5 * 1024 * 1024


def reply(h, status, body, ctype="application/json"):
    h.send_response(status)
    h.send_header("Content-Type", ctype)
    h.send_header("Content-Length", str(len(body)))
    h.end_headers()
    h.wfile.write(body)


class Handler(http.server.BaseHTTPRequestHandler):
    def address_string(self):
        return "unix"

    def log_message(self, *args):
        pass

    def route(self):
        path = self.path
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        with open(sys.argv[2], "a") as f:
            f.write(json.dumps([self.command, path, body]) + "\n")
        if path == "/admin/v1/status":
            return reply(self, 200, b'{"worker_id":"w","name":"n"}')
        if path == "/admin/v1/empty404":
            return reply(self, 404, b"")
        if path == "/admin/v1/big":
            # A valid JSON string past the host's 4 MiB reading limit.
            return reply(self, 200, b'"' + b"a" * BIG + b'"')
        if path == "/admin/v1/big-error":
            return reply(self, 500, b'{"error":{"code":"boom","message":"' + b"a" * BIG + b'"}}')
        if path == "/admin/v1/short":
            # A body that ends before its stated length: the connection goes.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"a":1}')
            self.close_connection = True
            return
        if path == "/admin/v1/notjson":
            return reply(self, 200, b"hello", "text/plain")
        if path == "/admin/v1/error-string":
            return reply(self, 500, b'{"error":"boom"}')
        if path == "/admin/v1/error-code-number":
            return reply(self, 409, b'{"error":{"code":7,"message":"m"}}')
        if path == "/admin/v1/audio/test":
            return reply(self, 429, json.dumps({"error": {"code": "rate_limited", "message": "wait",
                                                          "retry_after": 7}}).encode())
        return reply(self, 404, b'{"error":{"code":"not_found","message":"no such route"}}')

    do_GET = do_POST = do_PUT = do_DELETE = route


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


server = Server(sys.argv[1], Handler)
print("ready", flush=True)
server.serve_forever()
