// Synthetic scenes for the lock tests: a painter of a textured view with
// coloured or grey objects (moved, taken away, the whole view translated,
// colour dropped for night) and small builders of tracks and detections.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "vision/img/rgb.h"
#include "vision/lock/lock.h"
#include "vision/lock/monitor.h"

namespace tavrel::lock::testing {

struct Painted {
  Rect box;                                    // picture fractions, in scene coordinates
  std::array<uint8_t, 3> colour{200, 30, 30};  // equal values paint a grey object
};

struct Scene {
  int64_t w = 320;
  int64_t h = 180;
  std::vector<Painted> objects;
  int shift_x = 0;     // the whole view moved right by this many pixels
  int shift_y = 0;     // and down
  bool night = false;  // grey, as an infrared camera gives it

  img::RGB Paint() const;
};

// Background: blocks of 12 pixels with their own grey level, mildly tinted
// (the picture's saturation stays well above the night limit), so edges are
// everywhere and a translated view is told from the original.
inline std::array<uint8_t, 3> Background(int64_t x, int64_t y) {
  const uint32_t bx = uint32_t(x >= 0 ? x / 12 : (x - 11) / 12), by = uint32_t(y >= 0 ? y / 12 : (y - 11) / 12);
  uint32_t v = bx * 73856093u ^ by * 19349663u;
  v = (v ^ (v >> 13)) * 1274126177u;
  const int g = 60 + int(v >> 24) % 140;
  return {uint8_t(g), uint8_t(g * 7 / 8), uint8_t(g * 3 / 4)};
}

inline img::RGB Scene::Paint() const {
  img::RGB pic = img::RGB::Black(w, h);
  uint8_t* p = pic.mutable_pix().data();
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x, p += 3) {
      // The scene point this pixel of the (moved) view shows.
      const int64_t sx = x - shift_x, sy = y - shift_y;
      std::array<uint8_t, 3> c = Background(sx, sy);
      const double fx = (double(sx) + 0.5) / double(w), fy = (double(sy) + 0.5) / double(h);
      for (const Painted& o : objects) {
        if (fx >= o.box.x0 && fx < o.box.x1 && fy >= o.box.y0 && fy < o.box.y1) {
          // Horizontal stripes give the object gradients of its own.
          const bool dark = (sy / 3) % 2 == 0;
          c = {uint8_t(dark ? o.colour[0] / 2 : o.colour[0]), uint8_t(dark ? o.colour[1] / 2 : o.colour[1]),
               uint8_t(dark ? o.colour[2] / 2 : o.colour[2])};
        }
      }
      if (night) {
        const uint8_t l = uint8_t((77 * c[0] + 150 * c[1] + 29 * c[2]) >> 8);
        c = {l, l, l};
      }
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
    }
  }
  return pic;
}

inline Track Person(uint64_t id, Rect box, bool known = false) {
  Track t{id, box, true, "person", known, ""};
  if (known) t.person_id = "per_" + std::string(15, '0') + std::to_string(id % 10);
  return t;
}

inline Track Thing(uint64_t id, const std::string& label, Rect box) { return Track{id, box, false, label, false, ""}; }

inline Object Detection(const std::string& label, Rect box) { return Object{box, label, 0.9f}; }

// A person box of height hgt whose feet stand at (x, y).
inline Rect Standing(float x, float y, float hgt) { return {x - hgt / 6, y - hgt, x + hgt / 6, y}; }

// A person box of height hgt standing m metres to the right of box, feet on
// its bottom line, in a picture of w x h pixels.
inline Rect PersonBeside(const Rect& box, double m, float hgt, int64_t w, int64_t h) {
  const double ppm = double(hgt) * double(h) / 1.65;  // pixels per metre at the person
  const float x0 = box.x1 + float(m * ppm / double(w));
  return {x0, box.y1 - hgt, x0 + hgt / 3, box.y1};
}

// A monitor driven over a painted scene on an integer clock, with every
// event it raised kept in order.
struct Rig {
  Scene scene;
  Monitor monitor;
  int64_t now_ms = 1'000'000;
  std::vector<Event> events;
  img::RGB pic;

  Rig() { Repaint(); }
  // After changing the scene.
  void Repaint() { pic = scene.Paint(); }
  // One lock, armed, with no references unless given.
  void Set(std::vector<Lock> locks, const References& refs = {}) { monitor.SetLocks(locks, now_ms, refs); }
  // The camera's day reference picture: the scene as it is now.
  References DayReference() const {
    References refs;
    refs.day = pic.Clone();
    refs.day_at_ms = now_ms;
    return refs;
  }
  // Advances the clock by step_ms and runs one frame.
  UpdateResult Frame(int64_t step_ms, std::vector<Track> tracks = {}, std::vector<Object> objects = {},
                     bool scene_change = false, bool look_only = false) {
    now_ms += step_ms;
    UpdateResult r = monitor.Update(now_ms, pic, objects, tracks, scene_change, look_only);
    events.insert(events.end(), r.events.begin(), r.events.end());
    return r;
  }
  State StateOf(const std::string& id) const { return monitor.state(id)->state; }
  // How many events of the kind were raised so far.
  size_t Count(EventKind k) const {
    size_t n = 0;
    for (const Event& e : events) n += e.kind == k;
    return n;
  }
};

inline Lock ObjectLock(const std::string& id, Rect box, const std::string& cls = "") {
  Lock l;
  l.id = id;
  l.box = box;
  l.cls = cls;
  l.armed = true;
  return l;
}

inline Lock ZoneLock(const std::string& id, Rect box) {
  Lock l = ObjectLock(id, box);
  l.kind = LockKind::kZone;
  return l;
}

}  // namespace tavrel::lock::testing
