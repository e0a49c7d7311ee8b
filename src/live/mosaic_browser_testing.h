// Headless Chromium as a mosaic viewer in tests (header only, linked by
// tests alone): the page and the checks of its reports, shared by the
// in-process test and the one on the built program.
//
// The page's hello asks for "mosaic2"; on the result it adds a receive-only
// video m-line and sends "renegotiate", sets the answer and asks with
// "mosaic" for its cells. It reports "features <list>", "renegotiate
// <error>", "mosaic result <reply>", "mosaic <message>" for every mosaic
// message, and every second "seen <json>": the decoded size, rate and
// count, the latest message's size, rate, bitrate and state, each cell's
// state, code and mean colour in the middle half of its rectangle, and
// "far", the count of pixels far from the first cell's colour.
#pragma once

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "webrtc/peer_testing.h"

namespace tavrel::live::testing {

inline constexpr char kMosaicPage[] =
    R"(<!doctype html><html><body><video id=v autoplay muted playsinline></video><script>
const report = (what) => fetch('/report', {method: 'POST', body: what}).then((r) => r.ok, () => false);
const pc = new RTCPeerConnection({iceServers: []});
const state = pc.createDataChannel('state');
let mosaic = null;
@NEGOTIATE@
const send = (m) => state.send(JSON.stringify(m));
pc.ontrack = (e) => { document.getElementById('v').srcObject = new MediaStream([e.track]); };
state.onopen = () => send({type: 'hello', id: 'h', features: ['mosaic2']});
state.onmessage = async (e) => {
  for (const m of JSON.parse(e.data).messages || []) {
    if (m.type === 'result' && m.id === 'h') {
      report('features ' + JSON.stringify(m.features));
      pc.addTransceiver('video', {direction: 'recvonly'});
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      send({type: 'renegotiate', id: 'r', sdp: pc.localDescription.sdp});
    } else if (m.type === 'result' && m.id === 'r') {
      if (!m.ok) { report('renegotiate ' + JSON.stringify(m.error)); continue; }
      await pc.setRemoteDescription({type: 'answer', sdp: m.sdp});
      send({type: 'mosaic', id: 'm', w: 0, h: 0, cells: @CELLS@});
    } else if (m.type === 'result' && m.id === 'm') {
      report('mosaic result ' + JSON.stringify(m));
    } else if (m.type === 'mosaic') {
      mosaic = m;
      report('mosaic ' + JSON.stringify(m));
    }
  }
};
(async () => {
  try {
    await negotiate(pc);
  } catch (e) {
    report('error ' + e);
  }
  const video = document.getElementById('v');
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d', {willReadFrequently: true});
  for (;;) {
    await new Promise((done) => setTimeout(done, 1000));
    let decoded = 0, w = 0, h = 0, fps = 0;
    (await pc.getStats()).forEach((r) => {
      if (r.type !== 'inbound-rtp' || r.kind !== 'video') return;
      decoded = r.framesDecoded || 0; w = r.frameWidth || 0; h = r.frameHeight || 0; fps = r.framesPerSecond || 0;
    });
    if (!mosaic || !decoded || !video.videoWidth) continue;
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    ctx.drawImage(video, 0, 0);
    const sx = video.videoWidth / mosaic.w, sy = video.videoHeight / mosaic.h;
    const colours = mosaic.cells.map((c) => {
      const x = Math.round((c.x + c.w / 4) * sx), y = Math.round((c.y + c.h / 4) * sy);
      const d = ctx.getImageData(x, y, Math.max(1, Math.round(c.w / 2 * sx)), Math.max(1, Math.round(c.h / 2 * sy))).data;
      const sum = [0, 0, 0];
      for (let i = 0; i < d.length; i += 4) { sum[0] += d[i]; sum[1] += d[i + 1]; sum[2] += d[i + 2]; }
      const n = d.length / 4;
      return {did: c.did, state: c.state, code: c.code, rgb: sum.map((v) => Math.round(v / n))};
    });
    const all = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let far = 0;
    const first = colours.length ? colours[0].rgb : [0, 0, 0];
    for (let i = 0; i < all.length; i += 4) {
      if (Math.abs(all[i] - first[0]) + Math.abs(all[i + 1] - first[1]) + Math.abs(all[i + 2] - first[2]) > 150) far++;
    }
    report('seen ' + JSON.stringify({decoded, w, h, fps, msg: {w: mosaic.w, h: mosaic.h, fps: mosaic.fps,
      bitrate: mosaic.bitrate, state: mosaic.state}, colours, far}));
  }
})();
</script></body></html>)";

// The page asking for one cell of cell_w x cell_h per camera of `dids`.
inline std::string MosaicPage(const std::vector<std::string>& dids, int cell_w, int cell_h) {
  nlohmann::json cells = nlohmann::json::array();
  for (const auto& did : dids) cells.push_back({{"did", did}, {"w", cell_w}, {"h", cell_h}});
  std::string page = kMosaicPage;
  page.replace(page.find("@CELLS@"), 7, cells.dump());
  return page;
}

// The cameras' solid colours, as RRGGBB and as the page measures them.
struct MosaicColour {
  std::string hex;
  std::array<int, 3> rgb;
};
inline const MosaicColour kMosaicColours[] = {
    {"E02020", {224, 32, 32}}, {"20C020", {32, 192, 32}}, {"2020E0", {32, 32, 224}}, {"E0E020", {224, 224, 32}}};

// The first report at or after line `from` that begins with `prefix` and
// whose rest, read as JSON, `ok` accepts; none when none comes within
// `limit` (a hang guard: the wait ends as soon as it is there).
inline std::optional<nlohmann::json> NextReport(webrtc::testing::Reports& reports, const std::string& prefix,
                                                const std::function<bool(const nlohmann::json&)>& ok,
                                                std::chrono::seconds limit, size_t from = 0) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    const auto lines = reports.Lines();
    for (; from < lines.size(); ++from) {
      if (!lines[from].starts_with(prefix)) continue;
      auto j = nlohmann::json::parse(lines[from].substr(prefix.size()), nullptr, false);
      if (!j.is_discarded() && ok(j)) return j;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// The next "seen" report that `ok` accepts.
inline std::optional<nlohmann::json> NextSeen(webrtc::testing::Reports& reports,
                                              const std::function<bool(const nlohmann::json&)>& ok,
                                              std::chrono::seconds limit, size_t from = 0) {
  return NextReport(reports, "seen ", ok, limit, from);
}

// Whether the seen cells are the first `n` colours, in order, each within
// 40 of its value per component.
inline bool ColoursRight(const nlohmann::json& seen, size_t n = 4) {
  if (seen["colours"].size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      if (std::abs(seen["colours"][i]["rgb"][k].get<int>() - kMosaicColours[i].rgb[k]) > 40) return false;
    }
  }
  return true;
}

// Whether the mosaic is live, decoded at its message's size, with every
// cell live and showing its camera's colour (the cameras in colour order).
inline bool Settled(const nlohmann::json& seen) {
  if (seen["msg"]["state"] != "live" || seen["w"] != seen["msg"]["w"] || seen["h"] != seen["msg"]["h"]) return false;
  for (const auto& c : seen["colours"]) {
    if (c["state"] != "live") return false;
  }
  return ColoursRight(seen, seen["colours"].size());
}

// Whether the mosaic is live with a count of cells other than `cells` (a
// fault, shown at once) or Settled.
inline bool SettledOrMiscounted(const nlohmann::json& seen, size_t cells) {
  return seen["msg"]["state"] == "live" && (seen["colours"].size() != cells || Settled(seen));
}

// A 2x2 grid of 320x180 cells of `dids`: decoded at 640x360 and 15
// pictures a second, each cell its camera's.
inline void ExpectGridOfFour(const nlohmann::json& seen, const std::vector<std::string>& dids) {
  EXPECT_EQ(seen["w"], 640);
  EXPECT_EQ(seen["h"], 360);
  EXPECT_EQ(seen["msg"]["fps"], 15);
  ASSERT_EQ(seen["colours"].size(), dids.size());
  for (size_t i = 0; i < dids.size(); ++i) {
    EXPECT_EQ(seen["colours"][i]["did"], dids[i]);
  }
}

// A grid asked for [the shared camera, another] at 320x180 a cell: a share
// viewer's holds the shared camera's cell alone, with no pixel of the
// other; the owner's both, side by side.
inline void ExpectSharedCellOnly(const nlohmann::json& seen, bool shared, const std::string& shared_did) {
  const auto& colours = seen["colours"];
  ASSERT_EQ(colours.size(), shared ? 1u : 2u);
  EXPECT_EQ(colours[0]["did"], shared_did);
  if (shared) {
    EXPECT_EQ(seen["w"], 320);
    EXPECT_EQ(seen["far"], 0) << "a pixel not of " << shared_did;
  } else {
    EXPECT_EQ(seen["w"], 640);
    EXPECT_GT(seen["far"].get<int>(), 320 * 180 / 2);  // the other camera's half
  }
}

// A grid of four 640x360 cells (a budget of 1,382,400) of cameras whose
// pictures need more bits than 600 kbit/s: once its rate is above
// 1 Mbit/s, `throttle` holds the hub's link to the viewer to 600 kbit/s;
// the message's bitrate falls below that and 30 more pictures are decoded.
inline void ExpectRateFallsUnderThrottle(webrtc::testing::Reports& reports, size_t from,
                                         const std::function<void()>& throttle) {
  using std::chrono::seconds;
  ASSERT_TRUE(NextSeen(
      reports, [](const nlohmann::json& s) { return s["msg"]["bitrate"].get<int64_t>() >= 1'000'000; }, seconds(60),
      from))
      << reports.All();
  throttle();
  from = reports.Lines().size();  // the rate was lower while it rose
  auto low = NextSeen(
      reports, [](const nlohmann::json& s) { return s["msg"]["bitrate"].get<int64_t>() < 600'000; }, seconds(60), from);
  ASSERT_TRUE(low) << reports.All();
  const int64_t decoded = (*low)["decoded"];
  EXPECT_TRUE(NextSeen(
      reports, [&](const nlohmann::json& s) { return s["decoded"].get<int64_t>() > decoded + 30; }, seconds(30), from))
      << reports.All();
}

}  // namespace tavrel::live::testing
