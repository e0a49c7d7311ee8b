#!/usr/bin/python3
"""The real ffmpeg with a fault, for tests of the mosaic's encoder.

Named by TAVREL_FFMPEG; TAVREL_FFMPEG_WRAP picks the fault:
  exit_early  print a diagnostic and exit 1 before any output
  not_key     pass the output on, the first picture's keyframe flag cleared
  hang        read nothing, write nothing, never end by itself
  cut         pass on the FLV header and half of the first picture's tag, exit 0
For raw picture output (clip frames: "-f rawvideo ... pipe:1"):
  raw_half    pass on half of the first picture, exit 0
  raw_hang    write nothing, never end by itself
  raw_chatty  write 1 MiB to standard error first, then run ffmpeg
anything else runs ffmpeg unchanged. TAVREL_FFMPEG_WRAP_LOG, when set,
names a file that gets one line of arguments per run;
TAVREL_FFMPEG_WRAP_PIDS one line with the process id per run (the id stays
ffmpeg's, which replaces this program); TAVREL_FFMPEG_WRAP_PIPE one line
per run with the bytes standard output's pipe holds, or, when it is a
socket, "socket" and the bytes of its send buffer.
"""
import fcntl
import os
import socket
import stat
import subprocess
import sys
import time

REAL = "/usr/bin/ffmpeg"


def read_exact(f, n):
    data = b""
    while len(data) < n:
        more = f.read(n - len(data))
        if not more:
            break
        data += more
    return data


def relay(proc, mode):
    """Copies ffmpeg's FLV to our standard output tag by tag, changing the
    first picture tag as the mode asks."""
    out = sys.stdout.buffer
    src = proc.stdout
    out.write(read_exact(src, 13))  # file header and the first tag size
    out.flush()
    touched = False
    while True:
        head = read_exact(src, 11)
        if len(head) < 11:
            break
        size = int.from_bytes(head[1:4], "big")
        body = read_exact(src, size)
        trailer = read_exact(src, 4)
        picture = head[0] == 9 and len(body) > 1 and body[1] == 1
        if picture and not touched:
            touched = True
            if mode == "not_key":
                body = bytes([(body[0] & 0x0F) | 0x20]) + body[1:]
            elif mode == "cut":
                out.write(head + body[: size // 2])
                out.flush()
                proc.kill()
                os._exit(0)
        out.write(head + body + trailer)
        out.flush()
    return proc.wait()


def picture_bytes(args):
    """Bytes of one rgb24 picture of the scale=W:H in the -vf filter."""
    vf = args[args.index("-vf") + 1]
    w, h = vf.split("scale=")[1].split(",")[0].split(":")[:2]
    return int(w) * int(h) * 3


def raw(args, mode):
    if mode == "raw_chatty":
        line = b"[h264 @ 0x1] a complaint nobody reads\n"
        for _ in range((1 << 20) // len(line)):
            sys.stderr.buffer.write(line)
        sys.stderr.buffer.flush()
        os.execv(REAL, [REAL] + args)
    if mode == "raw_hang":
        while True:
            time.sleep(60)
    proc = subprocess.Popen([REAL] + args, stdout=subprocess.PIPE)
    sys.stdout.buffer.write(read_exact(proc.stdout, picture_bytes(args) // 2))
    sys.stdout.buffer.flush()
    proc.kill()
    proc.wait()
    sys.exit(0)


def main():
    args = sys.argv[1:]
    mode = os.environ.get("TAVREL_FFMPEG_WRAP", "")
    log = os.environ.get("TAVREL_FFMPEG_WRAP_LOG")
    if log:
        with open(log, "a") as f:
            f.write(" ".join(args) + "\n")
    pids = os.environ.get("TAVREL_FFMPEG_WRAP_PIDS")
    if pids:
        with open(pids, "a") as f:
            f.write("%d\n" % os.getpid())
    pipe = os.environ.get("TAVREL_FFMPEG_WRAP_PIPE")
    if pipe:
        with open(pipe, "a") as f:
            if stat.S_ISSOCK(os.fstat(1).st_mode):
                with socket.socket(fileno=os.dup(1)) as out:
                    f.write("socket %d\n" % out.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF))
            else:
                f.write("%d\n" % fcntl.fcntl(1, fcntl.F_GETPIPE_SZ))
    if "rawvideo" in args and mode in ("raw_half", "raw_hang", "raw_chatty"):
        raw(args, mode)
    encoding = "pipe:1" in args and "flv" in args
    if not encoding or mode not in ("exit_early", "not_key", "hang", "cut"):
        os.execv(REAL, [REAL] + args)
    if mode == "exit_early":
        sys.stderr.write("[libx264 @ 0x1] broken_wrapper: no encoder for you\n")
        sys.exit(1)
    if mode == "hang":
        while True:
            time.sleep(60)
    proc = subprocess.Popen([REAL] + args, stdout=subprocess.PIPE)
    sys.exit(relay(proc, mode))


main()
