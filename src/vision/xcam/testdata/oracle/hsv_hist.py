# The 72-bin colour histogram of a rectangle, by python's colorsys: the
# tests' independent oracle. Makes a picture of clothes-like patches in
# chosen HSV colours plus noise, avoiding pixels whose hue lies within 1e-6
# of a 45-degree sector edge (there two formulas may round apart), and
# prints the picture as hex, then for each rectangle given as x0,y0,x1,y1 on
# the command line its 72 values.
import colorsys
import math
import random
import sys

W, H = 96, 64
random.seed(11)
CHOSEN = [(0.0, 0.9, 0.8), (0.2, 0.5, 0.5), (0.6, 0.2, 0.9), (0.9, 0.7, 0.3), (0.45, 0.0, 0.6)]


def pixel(x, y):
    while True:
        if (x // 16 + y // 16) % 3 == 2:
            rgb = [random.randrange(256) for _ in range(3)]
        else:
            h, s, v = CHOSEN[(x // 16 + 2 * (y // 16)) % len(CHOSEN)]
            rgb = [min(255, max(0, round(c * 255 + random.uniform(-6, 6)))) for c in colorsys.hsv_to_rgb(h, s, v)]
        h, _, _ = colorsys.rgb_to_hsv(*(c / 255.0 for c in rgb))
        if abs(h * 8 - round(h * 8)) > 1e-6:
            return rgb


pix = bytearray()
for y in range(H):
    for x in range(W):
        pix += bytes(pixel(x, y))
print(W, H, pix.hex())

for arg in sys.argv[1:]:
    x0, y0, x1, y1 = (float(v) for v in arg.split(","))
    count = [0] * 72
    n = 0
    for y in range(max(0, int(y0)), min(int(y1), H), 2):
        for x in range(max(0, int(x0)), min(int(x1), W), 2):
            i = 3 * (y * W + x)
            h, s, v = colorsys.rgb_to_hsv(pix[i] / 255.0, pix[i + 1] / 255.0, pix[i + 2] / 255.0)
            count[int(h * 8) % 8 * 9 + min(int(3 * s), 2) * 3 + min(int(3 * v), 2)] += 1
            n += 1
    print(" ".join(repr(math.sqrt(c / n)) if n else "0" for c in count))
