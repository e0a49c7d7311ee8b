// The RTSP camera of the tests (rtsp_server.py) read by ffmpeg: --scene
// plays scene.py on both paths at their sizes, --color one solid colour.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <future>
#include <tuple>

#include "provider/rtsp/test_peer.h"
#include "testkit/process.h"
#include "testkit/scene.h"

namespace tavrel::testkit {
namespace {

using Rgb = std::array<int, 3>;

Rgb Pixel(const std::string& pic, int w, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * w + x) * 3;
  return {static_cast<uint8_t>(pic[at]), static_cast<uint8_t>(pic[at + 1]), static_cast<uint8_t>(pic[at + 2])};
}

// Every channel within tol of want.
::testing::AssertionResult Near(const Rgb& got, const Rgb& want, int tol = 24) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(got[c] - want[c]) > tol) {
      return ::testing::AssertionFailure() << "got " << got[0] << " " << got[1] << " " << got[2] << ", want " << want[0]
                                           << " " << want[1] << " " << want[2];
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> Read(int port, const std::string& path, int w, int h, int frames) {
  return DecodeRgb({"-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:" + std::to_string(port) + path}, w, h, frames);
}

const Rgb kMagenta = {255, 0, 255}, kRed = {255, 0, 0}, kBackground = {96, 128, 96};

TEST(RtspServerTest, SceneStreamsOnBothPathsAtTheirSizesInBothCodecs) {
  struct Path {
    std::string path;
    int w, h;
  } paths[] = {{"/sub", 160, 120}, {"/cam", 640, 360}};
  for (const std::string codec : {"h264", "h265"}) {
    auto server =
        provider::rtsp::testing::StartRtspServer({"--scene", "--codec", codec, "--width", "640", "--height", "360"});
    // Each path starts its scene when first asked for: the figure enters
    // after 5 s, so 7 s in (frame 105 at 15 fps) it walks at its place.
    std::vector<std::future<std::vector<std::string>>> reads;
    for (const Path& p : paths)
      reads.push_back(std::async(std::launch::async, Read, server.port, p.path, p.w, p.h, 106));
    for (size_t i = 0; i < reads.size(); ++i) {
      const Path& p = paths[i];
      SCOPED_TRACE(codec + " " + p.path);
      const auto pictures = reads[i].get();
      const SceneBox coat = SceneBoxes(p.w, p.h, 0).at(0);
      ASSERT_EQ(coat.actor, "coat");
      EXPECT_TRUE(Near(Pixel(pictures[0], p.w, (coat.x0 + coat.x1) / 2, (coat.y0 + coat.y1) / 2), kMagenta));
      EXPECT_TRUE(Near(Pixel(pictures[0], p.w, p.w / 2, p.h / 2), kBackground)) << "the figure is not in yet";
      SceneBox figure;
      for (const SceneBox& b : SceneBoxes(p.w, p.h, 7)) {
        if (b.actor == "figure") figure = b;
      }
      ASSERT_EQ(figure.key, "red");
      // Its torso at 7 s, give or take a few frames of start-up.
      EXPECT_TRUE(Near(Pixel(pictures[105], p.w, (figure.x0 + figure.x1) / 2, (figure.y0 + figure.y1) / 2 - 1), kRed));
      EXPECT_TRUE(Near(Pixel(pictures[105], p.w, (coat.x0 + coat.x1) / 2, (coat.y0 + coat.y1) / 2), kMagenta));
    }
  }
}

TEST(RtspServerTest, ColorGivesThatColourOnBothPaths) {
  struct Case {
    std::string arg;
    Rgb want;
  } cases[] = {{"red", {255, 0, 0}}, {"Blue", {0, 0, 255}}, {"#20A0FF", {0x20, 0xa0, 0xff}}, {"808000", {128, 128, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto server = provider::rtsp::testing::StartRtspServer({"--color", c.arg, "--width", "320", "--height", "240"});
    for (const auto& [path, w, h] : {std::tuple{"/cam", 320, 240}, std::tuple{"/sub", 160, 120}}) {
      const auto pictures = Read(server.port, path, w, h, 2);
      for (const auto& [x, y] : {std::pair{0, 0}, std::pair{w / 2, h / 2}, std::pair{w - 1, h - 1}}) {
        EXPECT_TRUE(Near(Pixel(pictures[1], w, x, y), c.want, 8)) << path << " at " << x << "," << y;
      }
    }
  }
}

TEST(RtspServerTest, RefusesWhatIsNotAColour) {
  for (const std::string bad : {"nope", "#12345", "#1234567", "12345g", ""}) {
    const Result r = testkit::Run({"/usr/bin/python3", TAVREL_TESTKIT_DIR "/rtsp_server.py", "--color", bad});
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_NE(r.err.find("not a colour name or #rrggbb"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tavrel::testkit
