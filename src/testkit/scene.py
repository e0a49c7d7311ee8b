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

Two more scenes (--name) show two people on two cameras, for identities:
  people_a  camera A: person 1 (red, facing: a face of skin colour 1) walks
            in at 2 s, passes behind a gray pillar from 6 s to 12 s and walks
            out with its back turned by 17 s; person 2 (magenta, back
            turned) crosses in front of the pillar from 25 s to 35 s
  people_b  camera B: person 2 (facing: skin colour 2) walks towards the lens
            from 55 s to 63 s

Positions are fractions of the picture, so every size shows the same scene.
Usage (/usr/bin/python3; frames go through ffmpeg):
  scene.py frames DIR --size WxH --fps N     one loop as DIR/00000.jpg ...
  scene.py video FILE --size WxH --fps N (--seconds D [--start T] | --times T,...)
                                              H.264 (libx264), container by FILE's name
  (each takes --name yard|people_a|people_b; yard when not given)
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
# Colours no key's test holds for: faces and the pillar.
COLOURS = {**KEYS, "skin1": (0, 220, 220), "skin2": (0, 200, 0), "pillar": (128, 128, 128)}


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


FIGURE_PARTS = [(0.30, 0.0, 0.70, 0.20), (0.10, 0.20, 0.90, 0.60), (0.15, 0.60, 0.45, 1.0), (0.55, 0.60, 0.85, 1.0)]
FACE_PART = [(0.30, 0.02, 0.70, 0.18)]  # inside the head


def person1_at(t):
    if 2 <= t < 6:
        return (lerp(-FIGURE_W, 0.44, 2, 6, t), 0.54)
    if 6 <= t < 12:  # behind the pillar
        return (lerp(0.44, 0.48, 6, 12, t), 0.54)
    if 12 <= t < 17:
        return (lerp(0.48, 1.0, 12, 17, t), 0.54)
    return None


def person2_a_at(t):
    return (lerp(-FIGURE_W, 1.0, 25, 35, t), 0.54) if 25 <= t < 35 else None


def person2_b_at(t):
    """Towards the lens: from 0.6 to 1.2 times the figure's size, feet at 0.95."""
    if not 55 <= t < 63:
        return None
    k = lerp(0.6, 1.2, 55, 63, t)
    return (0.5 - k * FIGURE_W / 2, 0.95 - k * FIGURE_H, k)


SCENES = {
    "yard": ACTORS,
    "people_a": [
        ("person1", "red", (FIGURE_W, FIGURE_H), FIGURE_PARTS, person1_at),
        ("face1", "skin1", (FIGURE_W, FIGURE_H), FACE_PART, lambda t: person1_at(t) if t < 6 else None),
        ("pillar", "pillar", (0.12, 0.5), [(0.0, 0.0, 1.0, 1.0)], lambda t: (0.44, 0.5)),
        ("person2", "magenta", (FIGURE_W, FIGURE_H), FIGURE_PARTS, person2_a_at),
    ],
    "people_b": [
        ("person2", "magenta", (FIGURE_W, FIGURE_H), FIGURE_PARTS, person2_b_at),
        ("face2", "skin2", (FIGURE_W, FIGURE_H), FACE_PART, person2_b_at),
    ],
}


def rects(t, w, h, coat=True, scene="yard"):
    """The present actors at time t, farthest first: (name, key, list of
    pixel rectangles (x0, y0, x1, y1) clipped to the picture)."""
    t = t % PERIOD
    out = []
    for name, key, (aw, ah), parts, where in SCENES[scene]:
        at = where(t) if coat or name != "coat" else None
        if at is None:
            continue
        if len(at) == 3:  # scaled
            aw, ah = aw * at[2], ah * at[2]
        rs = []
        for px0, py0, px1, py1 in parts:
            x0, x1 = (min(max(round((at[0] + p * aw) * w), 0), w) for p in (px0, px1))
            y0, y1 = (min(max(round((at[1] + p * ah) * h), 0), h) for p in (py0, py1))
            if x0 < x1 and y0 < y1:
                rs.append((x0, y0, x1, y1))
        if rs:
            out.append((name, key, rs))
    return out


def paint(t, w, h, colours, coat=True, scene="yard"):
    """An h x w picture of the background with each actor's rectangles
    painted in colours(index, key), nearer actors over farther ones."""
    pic = np.empty((h, w, len(BACKGROUND)), dtype=np.uint8)
    pic[:] = BACKGROUND
    for i, (_, key, rs) in enumerate(rects(t, w, h, coat, scene)):
        for x0, y0, x1, y1 in rs:
            pic[y0:y1, x0:x1] = colours(i, key)
    return pic


def render(t, w, h, coat=True, scene="yard"):
    """The picture at time t as an h x w x 3 array of bytes."""
    return paint(t, w, h, lambda i, key: COLOURS[key], coat, scene)


def boxes(t, w, h, coat=True, scene="yard"):
    """The present actors' boxes: what is left of each actor after the
    actors painted later (nearer the camera) covered it."""
    actors = rects(t, w, h, coat, scene)
    owner = paint(t, w, h, lambda i, key: (i + 1,) * len(BACKGROUND), coat, scene)[:, :, 0]
    out = []
    for i, (name, key, _) in enumerate(actors):
        ys, xs = np.nonzero(owner == i + 1)
        if len(xs):
            out.append({"actor": name, "key": key,
                        "box": [int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1]})
    return out


def encode(times, w, h, fps, args, coat=True, scene="yard"):
    """Pipes the pictures at `times` as raw RGB into ffmpeg with the output
    arguments args."""
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
           "-s", f"{w}x{h}", "-r", str(fps), "-i", "-"] + args
    ff = subprocess.Popen(cmd, stdin=subprocess.PIPE)
    try:
        for t in times:
            ff.stdin.write(render(t, w, h, coat, scene).tobytes())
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


def write_frames(directory, w, h, fps, coat=True, scene="yard"):
    """One loop of the scene as JPEG files 00000.jpg ... in directory. Most
    of the loop is still, so each distinct picture is encoded once and its
    repeats are hard links to it."""
    layouts = [repr(rects(i / fps, w, h, coat, scene)) for i in range(loop_frames(fps))]
    first = {}  # layout -> the frame that shows it first
    for i, layout in enumerate(layouts):
        first.setdefault(layout, i)
    encode([i / fps for i in first.values()], w, h, fps,
           ["-q:v", "2", "-start_number", "0", os.path.join(directory, "distinct%05d.jpg")], coat, scene)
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
    ap.add_argument("--name", choices=sorted(SCENES), default="yard")
    a = ap.parse_args()
    w, h = a.size
    if a.command == "boxes":
        for t in a.times or []:
            print(json.dumps({"t": t, "boxes": boxes(t, w, h, a.coat, a.name)}))
    elif a.command == "frames":
        write_frames(a.path, w, h, a.fps, a.coat, a.name)
    else:
        ts = a.times or [a.start + i / a.fps for i in range(round(a.seconds * a.fps))]
        encode(ts, w, h, a.fps, ["-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p",
                                 "-g", str(a.fps), a.path], a.coat, a.name)


if __name__ == "__main__":
    main()
