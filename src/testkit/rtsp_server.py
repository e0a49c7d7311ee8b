"""The RTSP camera of the tests: gst-rtsp-server serving a live picture as
H.264 or H.265 at rtsp://<addr>:<port>/cam (--width x --height) and /sub
(160 x 120), both paths can be changed, optionally behind Digest (or Basic)
authentication and over TLS (rtsps), with an audio track of quiet pink noise
(--audio pcma|opus|aac; none by default) into which a WAV file can be played
after a delay (--wav, --wav-delay).
The picture is a bouncing ball, one solid colour (--color, a name or
#rrggbb), moving noise (--snow, which needs all the bits it gets), or the
looped scene of scene.py (--scene, --no-coat without its still coat) at
each path's size.
--stream /path=CODEC:FILE adds a path that plays the H.264 or H.265 (codec
h264 or h265) of a Matroska file as it is, so an encoder's own bitstream
reaches the camera's clients.
Prints "ready <port>" once it listens and runs until killed."""
import argparse
import hashlib
import os
import shutil
import stat
import sys
import tempfile

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstRtsp", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

FPS = 15
ENCODERS = {
    "h264": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 bitrate=300 {options}"
            "! rtph264pay name=pay0 pt=96 config-interval=-1",
    "h265": "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=15 bitrate=300 {options}"
            "! rtph265pay name=pay0 pt=96 config-interval=-1",
}
# Encoder options for one slice per picture, where tests look at the pixels
# (--scene, --color): x264's sliced threads cut a keyframe into slices, the
# payloader repeats SPS and PPS before each, and ffmpeg then decodes every
# slice as a picture of its own, the rest of it left out. x265 makes one.
ONE_SLICE = {"h264": "threads=1 ", "h265": ""}

# Audio encoders and payloaders of the camera's microphone track.
AUDIO = {
    "pcma": ("audio/x-raw,rate=8000,channels=1", "alawenc ! rtppcmapay name=pay1 pt=8"),
    "opus": ("audio/x-raw,rate=48000,channels=1", "opusenc bitrate=32000 ! rtpopuspay name=pay1 pt=97"),
    "aac": ("audio/x-raw,rate=16000,channels=1", "voaacenc bitrate=32000 ! rtpmp4gpay name=pay1 pt=98"),
}

# Solid colours by name for --color; anything else is #rrggbb.
COLORS = {"black": "000000", "white": "ffffff", "grey": "808080", "red": "ff0000", "green": "00ff00",
          "blue": "0000ff", "yellow": "ffff00", "cyan": "00ffff", "magenta": "ff00ff"}


def color(text):
    """The colour as videotestsrc's 0xAARRGGBB (opaque)."""
    rgb = COLORS.get(text.lower(), text.lower().removeprefix("#"))
    if len(rgb) != 6 or any(c not in "0123456789abcdef" for c in rgb):
        raise argparse.ArgumentTypeError(f"not a colour name or #rrggbb: {text!r}")
    return int("ff" + rgb, 16)


def own_folder(path):
    """Whether path is a folder (not a link to one) of this user."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.getuid()


def scene_frames(w, h, coat, name):
    """A folder holding one loop of the scene as JPEG files at w x h, made
    once and kept for later runs: the server is killed, never stopped, so a
    per-run folder would be left behind. Named after the scene's source, so
    a changed scene is made again; a name another user holds is not used."""
    import scene  # numpy only for the scene
    with open(scene.__file__, "rb") as f:
        digest = hashlib.sha256(f.read() + f"{w}x{h}@{FPS}{'' if coat else ' no-coat'} {name}".encode()).hexdigest()[:16]
    folder = os.path.join(tempfile.gettempdir(), f"tavrel-scene-{os.getuid()}-{digest}")
    if own_folder(folder):
        return folder
    part = tempfile.mkdtemp(prefix="tavrel-scene-")
    scene.write_frames(part, w, h, FPS, coat, name)
    try:
        os.rename(part, folder)
        return folder
    except OSError:
        pass
    if own_folder(folder):  # made meanwhile by another server
        shutil.rmtree(part, ignore_errors=True)
        return folder
    return part


def video_source(args, w, h):
    """The launch line's raw picture at w x h and FPS, live."""
    caps = f"video/x-raw,width={w},height={h},framerate={FPS}/1"
    if args.scene:
        # The JPEG loop decoded and held to the clock, so it plays live.
        return (f"multifilesrc location={scene_frames(w, h, args.coat, args.scene_name)}/%05d.jpg index=0 loop=true "
                f'caps="image/jpeg,framerate={FPS}/1" ! jpegdec ! videoconvert ! clocksync ! {caps}')
    if args.color is not None:
        return f"videotestsrc is-live=true pattern=solid-color foreground-color={args.color} ! {caps}"
    if args.snow:
        return f"videotestsrc is-live=true pattern=snow ! {caps}"
    return f"videotestsrc is-live=true pattern=ball ! {caps}"


def file_stream(spec):
    """The path and launch line of a --stream /path=CODEC:FILE: the
    Matroska file's access units as they are, at their own pace."""
    path, _, rest = spec.partition("=")
    codec, _, file = rest.partition(":")
    return path, (f"( filesrc location={file} ! matroskademux ! {codec}parse "
                  f"! rtp{codec}pay name=pay0 pt=96 config-interval=-1 )")


def audio_branch(codec, wav, delay):
    """The audio part of the launch line: live pink noise, and the WAV mixed
    in after `delay` seconds (the mixer's pad offset, in nanoseconds)."""
    caps, encode = AUDIO[codec]
    noise = "audiotestsrc is-live=true wave=pink-noise volume=0.003 ! audioconvert ! audioresample ! mix. "
    if wav:
        noise += (f"filesrc location={wav} ! wavparse ! audioconvert ! audioresample ! {caps} ! "
                  f"queue ! mix.sink_1 ")
    return (f"audiomixer name=mix sink_1::offset={int(float(delay) * 1e9)} ! audioconvert ! audioresample ! "
            f"{caps} ! {encode} {noise}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", default="0")
    ap.add_argument("--codec", default="h264", choices=ENCODERS)
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--basic", action="store_true")
    ap.add_argument("--tls", default="", help="PEM file with certificate and key: serve rtsps")
    ap.add_argument("--width", type=int, default=320)
    ap.add_argument("--height", type=int, default=240)
    ap.add_argument("--main", default="/cam", help="path of the main stream")
    ap.add_argument("--sub", default="/sub", help="path of the second, smaller stream")
    ap.add_argument("--audio", default="none", choices=["none", *AUDIO])
    ap.add_argument("--wav", default="", help="WAV file played into the audio track")
    ap.add_argument("--wav-delay", default="0", help="seconds before the WAV starts")
    picture = ap.add_mutually_exclusive_group()
    picture.add_argument("--color", type=color, default=None, help="a solid picture: colour name or #rrggbb")
    picture.add_argument("--scene", action="store_true", help="the looped scene of scene.py")
    picture.add_argument("--snow", action="store_true", help="moving noise")
    ap.add_argument("--no-coat", dest="coat", action="store_false", help="the scene without its still coat")
    ap.add_argument("--scene-name", default="yard", help="which scene of scene.py (--scene)")
    ap.add_argument("--stream", action="append", default=[], help="/path=CODEC:FILE: a Matroska file's video")
    args = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(args.port)
    mounts = server.get_mount_points()
    plain = not args.scene and args.color is None
    encoder = ENCODERS[args.codec].format(options="" if plain else ONE_SLICE[args.codec])
    for path, w, h in ((args.main, args.width, args.height), (args.sub, 160, 120)):
        factory = GstRtspServer.RTSPMediaFactory()
        audio = "" if args.audio == "none" else audio_branch(args.audio, args.wav, args.wav_delay)
        factory.set_launch(
            f"( {video_source(args, w, h)} ! {encoder} {audio})")
        factory.set_shared(True)
        if args.user or args.tls:
            factory.add_role_from_structure(Gst.Structure.from_string(
                "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
        mounts.add_factory(path, factory)

    for spec in args.stream:
        path, launch = file_stream(spec)
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(True)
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
