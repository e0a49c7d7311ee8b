// Test helper: tracks with recognisable samples, and a look store in a
// fresh folder.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "testkit/tempdir.h"
#include "vision/xcam/look_store.h"

namespace tavrel::xcam {

inline constexpr int64_t kLookSecond = 1'000'000'000;
// 2026-01-05T00:00:00Z
inline constexpr int64_t kLookDay0 = 1'767'571'200 * kLookSecond;

// A look at second `at` of the day, whose vectors differ per `at`.
inline Sample LookAt(int64_t at_ns) {
  Sample s;
  s.at_ns = at_ns;
  float phase = float(at_ns % 997) / 997.0f;
  for (int i = 0; i < 768; ++i) s.deep.push_back(std::sin(float(i) * 0.37f + phase));
  for (int i = 0; i < 144; ++i) s.colour.push_back(float((i * 7 + at_ns) % 13) / 13.0f);
  s.shape = {0.4f, 0.9f, -1, 0.6f, 1.2f, -1};
  s.facing = "front";
  s.box_h = 180;
  s.view = "level";
  s.elev = 12.5f;
  return s;
}

// A track of n samples, one a second from start_ns.
inline Track TrackOf(std::string id, int64_t start_ns, int n, std::string person = "", bool stranger = false) {
  Track t;
  t.id = std::move(id);
  t.camera = "cam1";
  t.start_ns = start_ns;
  t.end_ns = start_ns + (n + 1) * kLookSecond;
  t.entry = {0.25f, 0.9f};
  t.exit = {0.75f, 0.95f};
  t.has_entry = t.has_exit = true;
  t.person = std::move(person);
  t.stranger = stranger;
  t.tagged = t.Labelled();
  for (int i = 0; i < n; ++i) t.samples.push_back(LookAt(start_ns + i * kLookSecond));
  t.gait = {1.25f, 0.5f, 0.75f, 1};
  return t;
}

struct LookStoreFixture {
  testkit::TempDir tmp;
  base::Bytes key = base::Bytes(32, 0x5a);
  std::filesystem::path dir = tmp / "gallery" / "look";
  std::unique_ptr<TrackStore> store = TrackStore::Open(dir, key);
};

}  // namespace tavrel::xcam
