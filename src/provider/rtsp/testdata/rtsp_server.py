"""A real RTSP server for the provider's tests: gst-rtsp-server serving a
live test picture as H.264 or H.265 at rtsp://<addr>:<port>/cam (and /sub,
both paths can be changed),
optionally behind Digest (or Basic) authentication and over TLS (rtsps). Prints "ready <port>" once it
listens and runs until killed."""
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstRtsp", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

ENCODERS = {
    "h264": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 bitrate=300 "
            "! rtph264pay name=pay0 pt=96 config-interval=-1",
    "h265": "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=15 bitrate=300 "
            "! rtph265pay name=pay0 pt=96 config-interval=-1",
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", default="0")
    ap.add_argument("--codec", default="h264", choices=ENCODERS)
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--basic", action="store_true")
    ap.add_argument("--tls", default="", help="PEM file with certificate and key: serve rtsps")
    ap.add_argument("--width", default="320")
    ap.add_argument("--height", default="240")
    ap.add_argument("--main", default="/cam", help="path of the main stream")
    ap.add_argument("--sub", default="/sub", help="path of the second, smaller stream")
    args = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(args.port)
    mounts = server.get_mount_points()
    for path, w, h in ((args.main, args.width, args.height), (args.sub, "160", "120")):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(
            f"( videotestsrc is-live=true pattern=ball ! video/x-raw,width={w},height={h},framerate=15/1 "
            f"! {ENCODERS[args.codec]} )")
        factory.set_shared(True)
        if args.user or args.tls:
            factory.add_role_from_structure(Gst.Structure.from_string(
                "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
        mounts.add_factory(path, factory)

    if args.user or args.tls:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "user")
        if args.tls:
            auth.set_tls_certificate(Gio.TlsCertificate.new_from_file(args.tls))
        if not args.user:
            auth.set_default_token(token)
        elif args.basic:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(args.user, args.password, token)
        server.set_auth(auth)

    if server.attach(None) == 0:
        print("cannot listen", flush=True)
        sys.exit(1)
    print(f"ready {server.get_bound_port()}", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
