"""The test scene of the vision tests: a plain background and three actors,
each painted in one solid key colour that scene_detector.py keys on:

  figure  red      a person-like figure walking across, left to right
  car     blue     drives in, parks for 30 s, drives off to the right
  coat    magenta  a coat standing still all the time

Timeline of one loop (PERIOD seconds; time t is taken modulo PERIOD):
  0 - 5    still (the coat alone)
  5 - 15   the figure walks across
  15 - 30  still
  30 - 34  the car drives in; 34 - 64 parked; 64 - 69 drives off
  69 - 80  still

Positions are fractions of the picture, so every size shows the same scene.
Usage (/usr/bin/python3; frames go through ffmpeg):
  scene.py frames DIR --size WxH --fps N     one loop as DIR/00000.jpg ...
  scene.py video FILE --size WxH --fps N (--seconds D [--start T] | --times T,...)
                                              H.264 (libx264), container by FILE's name
  scene.py boxes --size WxH --times T,...    the actors' true boxes as JSON, one
                                              line per time: {"t": T, "boxes": [
                                              {"actor", "key", "box": [x0, y0, x1, y1]}]}
Boxes are in pixels, x1 and y1 one past the last painted pixel, and only
actors in the picture are listed. --no-coat leaves the coat out (a still
person keeps a camera from ever going idle)."""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

PERIOD = 80.0
BACKGROUND = (96, 128, 96)  # a dull green: no key colour's test holds for it
# Key colours in the order of scene_detector.py's boxes.
KEYS = {"red": (255, 0, 0), "blue": (0, 0, 255), "magenta": (255, 0, 255)}


def lerp(a, b, t0, t1, t):
    return a + (b - a) * min(max((t - t0) / (t1 - t0), 0.0), 1.0)


# Each actor: key colour, size (fractions of the picture), parts (fractions
# of the actor's own box), and its top-left corner at time t (None: absent).
FIGURE_W, FIGURE_H = 0.08, 0.40
CAR_W, CAR_H = 0.32, 0.26


def figure_at(t):
    return (lerp(-FIGURE_W, 1.0, 5, 15, t), 0.54) if 5 <= t < 15 else None


def car_at(t):
    if not 30 <= t < 69:
        return None
    x = lerp(-CAR_W, 0.10, 30, 34, t) if t < 64 else lerp(0.10, 1.0, 64, 69, t)
    return (x, 0.60)


ACTORS = [
    # name, key, (w, h), parts (x0, y0, x1, y1), where
    ("coat", "magenta", (0.08, 0.38),
     [(0.0, 0.10, 1.0, 0.30), (0.12, 0.30, 0.88, 1.0), (0.35, 0.0, 0.65, 0.10)], lambda t: (0.84, 0.08)),
    ("car", "blue", (CAR_W, CAR_H), [(0.0, 0.40, 1.0, 1.0), (0.20, 0.0, 0.75, 0.40)], car_at),
    ("figure", "red", (FIGURE_W, FIGURE_H),
     [(0.30, 0.0, 0.70, 0.20), (0.10, 0.20, 0.90, 0.60), (0.15, 0.60, 0.45, 1.0), (0.55, 0.60, 0.85, 1.0)],
     figure_at),
]


def rects(t, w, h, coat=True):
    """The present actors at time t, farthest first: (name, key, list of
    pixel rectangles (x0, y0, x1, y1) clipped to the picture)."""
    t = t % PERIOD
    out = []
    for name, key, (aw, ah), parts, where in ACTORS:
        at = where(t) if coat or name != "coat" else None
        if at is None:
            continue
        rs = []
        for px0, py0, px1, py1 in parts:
            x0, x1 = (min(max(round((at[0] + p * aw) * w), 0), w) for p in (px0, px1))
            y0, y1 = (min(max(round((at[1] + p * ah) * h), 0), h) for p in (py0, py1))
            if x0 < x1 and y0 < y1:
                rs.append((x0, y0, x1, y1))
        if rs:
            out.append((name, key, rs))
    return out


def paint(t, w, h, colours, coat=True):
    """An h x w picture of the background with each actor's rectangles
    painted in colours(index, key), nearer actors over farther ones."""
    pic = np.empty((h, w, len(BACKGROUND)), dtype=np.uint8)
    pic[:] = BACKGROUND
    for i, (_, key, rs) in enumerate(rects(t, w, h, coat)):
        for x0, y0, x1, y1 in rs:
            pic[y0:y1, x0:x1] = colours(i, key)
    return pic


def render(t, w, h, coat=True):
    """The picture at time t as an h x w x 3 array of bytes."""
    return paint(t, w, h, lambda i, key: KEYS[key], coat)


def boxes(t, w, h, coat=True):
    """The present actors' boxes: what is left of each actor after the
    actors painted later (nearer the camera) covered it."""
    actors = rects(t, w, h, coat)
    owner = paint(t, w, h, lambda i, key: (i + 1,) * len(BACKGROUND), coat)[:, :, 0]
    out = []
    for i, (name, key, _) in enumerate(actors):
        ys, xs = np.nonzero(owner == i + 1)
        if len(xs):
            out.append({"actor": name, "key": key,
                        "box": [int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1]})
    return out


def encode(times, w, h, fps, args, coat=True):
    """Pipes the pictures at `times` as raw RGB into ffmpeg with the output
    arguments args."""
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
           "-s", f"{w}x{h}", "-r", str(fps), "-i", "-"] + args
    ff = subprocess.Popen(cmd, stdin=subprocess.PIPE)
    try:
        for t in times:
            ff.stdin.write(render(t, w, h, coat).tobytes())
    finally:
        ff.stdin.close()
    if ff.wait() != 0:
        sys.exit(f"scene: ffmpeg failed: {' '.join(cmd)}")


def size(text):
    w, h = (int(v) for v in text.split("x"))
    if not (2 <= w <= 4096 and 2 <= h <= 4096 and w % 2 == 0 and h % 2 == 0):
        raise argparse.ArgumentTypeError(f"bad size {text!r}")
    return w, h


def times(text):
    return [float(v) for v in text.split(",")]


def loop_frames(fps):
    return round(PERIOD * fps)


def write_frames(directory, w, h, fps, coat=True):
    """One loop of the scene as JPEG files 00000.jpg ... in directory. Most
    of the loop is still, so each distinct picture is encoded once and its
    repeats are hard links to it."""
    layouts = [repr(rects(i / fps, w, h, coat)) for i in range(loop_frames(fps))]
    first = {}  # layout -> the frame that shows it first
    for i, layout in enumerate(layouts):
        first.setdefault(layout, i)
    encode([i / fps for i in first.values()], w, h, fps,
           ["-q:v", "2", "-start_number", "0", os.path.join(directory, "distinct%05d.jpg")], coat)
    number = {layout: n for n, layout in enumerate(first)}
    for i, layout in enumerate(layouts):
        os.link(os.path.join(directory, f"distinct{number[layout]:05d}.jpg"), os.path.join(directory, f"{i:05d}.jpg"))
    for n in range(len(number)):
        os.unlink(os.path.join(directory, f"distinct{n:05d}.jpg"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["frames", "video", "boxes"])
    ap.add_argument("path", nargs="?", default="")
    ap.add_argument("--size", type=size, default=(640, 360))
    ap.add_argument("--fps", type=int, default=15)
    ap.add_argument("--start", type=float, default=0.0)
    ap.add_argument("--seconds", type=float, default=0.0)
    ap.add_argument("--times", type=times, default=None)
    ap.add_argument("--no-coat", dest="coat", action="store_false")
    a = ap.parse_args()
    w, h = a.size
    if a.command == "boxes":
        for t in a.times or []:
            print(json.dumps({"t": t, "boxes": boxes(t, w, h, a.coat)}))
    elif a.command == "frames":
        write_frames(a.path, w, h, a.fps, a.coat)
    else:
        ts = a.times or [a.start + i / a.fps for i in range(round(a.seconds * a.fps))]
        encode(ts, w, h, a.fps, ["-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p",
                                 "-g", str(a.fps), a.path], a.coat)


if __name__ == "__main__":
    main()
