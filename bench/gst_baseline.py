#!/usr/bin/python3
"""The GStreamer baseline of the live fan-out benchmark.

Feeds 1080p, 4 Mbit/s, 30 fps H.264 (made here with ffmpeg) through
`h264parse ! rtph264pay ! srtpenc ! udpsink` (AES_CM_128_HMAC_SHA1_80, the
srtpenc default) in several pipelines at once, as fast as they go, to a
loopback sink nobody reads, and counts streams per core: seconds of video
sent times pipelines over the CPU seconds of the process. Given our
benchmark binary it then runs BM_CameraToViewers in the same sitting and
prints our viewer-streams per core and the ratio to GStreamer's.

    /usr/bin/python3 bench/gst_baseline.py [build/bench/bench_live_sessions_bench]

Needs python3-gst-1.0, gstreamer1.0-plugins-good and -bad and ffmpeg
(scripts/deps/rtsp.list).
"""
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

SECONDS = 10
PIPELINES = 8
UDP_GRO = 104  # linux/udp.h: the sink takes GSO runs whole, as in our benchmark


def make_video(path):
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
         "-t", str(SECONDS), "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "4M", "-maxrate", "4M",
         "-bufsize", "4M", "-g", "30", "-bf", "0", "-f", "h264", path],
        check=True)


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def gstreamer_streams_per_core(video, port):
    key = "".join(f"{i:02x}" for i in range(1, 31))  # 16-byte key and 14-byte salt
    pipelines = [
        Gst.parse_launch(
            f"filesrc location={video} ! h264parse ! rtph264pay mtu=1200 config-interval=-1 ! "
            f"srtpenc key={key} ! udpsink host=127.0.0.1 port={port} sync=false async=false")
        for _ in range(PIPELINES)
    ]
    loop = GLib.MainLoop()
    running = [len(pipelines)]

    def on_message(_bus, message):
        if message.type == Gst.MessageType.ERROR:
            err, _ = message.parse_error()
            sys.exit(f"gstreamer: {err.message}")
        if message.type == Gst.MessageType.EOS:
            running[0] -= 1
            if running[0] == 0:
                loop.quit()

    for p in pipelines:
        bus = p.get_bus()
        bus.add_signal_watch()
        bus.connect("message", on_message)
    start = cpu_seconds()
    for p in pipelines:
        p.set_state(Gst.State.PLAYING)
    loop.run()
    used = cpu_seconds() - start
    for p in pipelines:
        p.set_state(Gst.State.NULL)
    return SECONDS * PIPELINES / used


def ours(binary):
    out = subprocess.run(
        [binary, "--benchmark_filter=BM_CameraToViewers/viewers:(64|512)/lanes:(1|8)/gcm:./own_srtp:1",
         "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    return [(b["name"].split("/iterations")[0], b["viewer_streams_per_core"]) for b in json.loads(out)["benchmarks"]]


def main():
    Gst.init(None)
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.setsockopt(socket.IPPROTO_UDP, UDP_GRO, 1)
    sink.bind(("127.0.0.1", 0))
    with tempfile.TemporaryDirectory() as tmp:
        video = os.path.join(tmp, "camera.h264")
        make_video(video)
        gst = gstreamer_streams_per_core(video, sink.getsockname()[1])
    print(f"gstreamer h264parse ! rtph264pay ! srtpenc ! udpsink: {gst:.0f} streams per core")
    if len(sys.argv) > 1:
        for name, figure in ours(sys.argv[1]):
            print(f"{name}: {figure:.0f} viewer-streams per core, {figure / gst:.1f}x gstreamer")


if __name__ == "__main__":
    main()
