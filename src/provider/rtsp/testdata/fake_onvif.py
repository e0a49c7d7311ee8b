"""A fake ONVIF camera for the provider's tests: the device and media
services over SOAP 1.2 (GetCapabilities, GetDeviceInformation, GetProfiles,
GetStreamUri) on the given HTTP ports, checking a WS-Security UsernameToken
digest when a password is set, and a WS-Discovery responder on
239.255.255.250:3702. Prints "ready" once listening; runs until killed.
Each request it answers is printed as "call <operation> <auth ok|none|bad>".
"""
import argparse
import base64
import hashlib
import http.server
import re
import socket
import socketserver
import struct
import sys
import threading


def digest_ok(body, user, password):
    m = lambda tag: re.search(r"<(?:\w+:)?%s[^>]*>([^<]*)</" % tag, body)
    u, p, n, c = m("Username"), m("Password"), m("Nonce"), m("Created")
    if not (u and p and n and c):
        return "none"
    want = base64.b64encode(hashlib.sha1(base64.b64decode(n.group(1)) + c.group(1).encode() +
                                         password.encode()).digest()).decode()
    return "ok" if u.group(1) == user and p.group(1) == want else "bad"


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:tt="http://www.onvif.org/ver10/schema" xmlns:tds="http://www.onvif.org/ver10/device/wsdl" '
            'xmlns:trt="http://www.onvif.org/ver10/media/wsdl"><SOAP-ENV:Body>%s</SOAP-ENV:Body>'
            '</SOAP-ENV:Envelope>' % body)


AUTH_FAULT = envelope('<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>'
                      '<SOAP-ENV:Subcode><SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value></SOAP-ENV:Subcode>'
                      '</SOAP-ENV:Code></SOAP-ENV:Fault>')


def make_handler(args):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def reply(self, status, body):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
            op = re.search(r"<s:Body><(?:\w+:)?(\w+)", body)
            op = op.group(1) if op else "?"
            auth = digest_ok(body, args.user, args.password) if args.password else "none"
            print("call %s %s" % (op, auth), flush=True)
            if args.password and auth != "ok":
                if op == "GetDeviceInformation" and args.info_401:
                    return self.reply(401, "")
                return self.reply(400, AUTH_FAULT)
            if op == "GetDeviceInformation" and args.info_401:
                return self.reply(401, "")
            port = self.server.server_address[1]
            if op == "GetCapabilities":
                return self.reply(200, envelope(
                    '<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>http://203.0.113.9/evil'
                    '</tt:XAddr></tt:Device><tt:Media><tt:XAddr>http://203.0.113.9:%d/onvif/Media</tt:XAddr>'
                    '</tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>' % port))
            if op == "GetDeviceInformation":
                return self.reply(200, envelope(
                    '<tds:GetDeviceInformationResponse><tds:Manufacturer>%s</tds:Manufacturer>'
                    '<tds:Model>%s</tds:Model></tds:GetDeviceInformationResponse>' % (args.manufacturer, args.model)))
            if op == "GetProfiles":
                profiles = "".join('<trt:Profiles token="prof&amp;%d" fixed="true"><tt:Name>p%d</tt:Name>'
                                   '</trt:Profiles>' % (i, i) for i in range(len(args.uri)))
                return self.reply(200, envelope('<trt:GetProfilesResponse>%s</trt:GetProfilesResponse>' % profiles))
            if op == "GetStreamUri":
                m = re.search(r"ProfileToken>prof&amp;(\d+)<", body)
                if not m:
                    return self.reply(500, envelope("<SOAP-ENV:Fault/>"))
                uri = args.uri[int(m.group(1))].replace("&", "&amp;")
                return self.reply(200, envelope(
                    '<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>%s</tt:Uri></trt:MediaUri>'
                    '</trt:GetStreamUriResponse>' % uri))
            return self.reply(500, envelope("<SOAP-ENV:Fault/>"))

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def discovery(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 3702))
    mreq = struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(args.address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    scopes = ("onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/%s "
              "onvif://www.onvif.org/hardware/%s  onvif://www.onvif.org/location/home" % (args.scope_name,
                                                                                          args.scope_hardware))
    while True:
        data, sender = sock.recvfrom(65536)
        text = data.decode("utf-8", "replace")
        m = re.search(r"MessageID>([^<]+)<", text)
        if "Probe" not in text or not m:
            continue
        print("probe from %s" % sender[0], flush=True)
        reply = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope '
                 'xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" '
                 'xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
                 'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery">'
                 '<SOAP-ENV:Header><wsa:RelatesTo>%s</wsa:RelatesTo></SOAP-ENV:Header><SOAP-ENV:Body>'
                 '<d:ProbeMatches><d:ProbeMatch><d:Scopes>%s</d:Scopes>'
                 '<d:XAddrs>http://[fe80::1]/onvif/device_service http://%s:%d/onvif/device_service</d:XAddrs>'
                 '</d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>'
                 % (m.group(1), scopes, args.xaddr_host, args.port[0]))
        sock.sendto(reply.encode(), sender)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", required=True)
    ap.add_argument("--port", type=int, action="append", default=[])
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--manufacturer", default="TP-Link")
    ap.add_argument("--model", default="C200")
    ap.add_argument("--uri", action="append", default=[])
    ap.add_argument("--info-401", action="store_true")
    ap.add_argument("--discovery", action="store_true")
    ap.add_argument("--xaddr-host", default="0.0.0.0")
    ap.add_argument("--scope-name", default="Front%20door_cam")
    ap.add_argument("--scope-hardware", default="C200")
    args = ap.parse_args()
    for port in args.port:
        srv = Server((args.address, port), make_handler(args))
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    if args.discovery:
        threading.Thread(target=discovery, args=(args,), daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
