#include "recording/mp4_reader.h"

#include <gtest/gtest.h>

#include "recording/errors.h"
#include "recording/mp4_boxes.h"
#include "recording/mp4_testing.h"

namespace tavrel::recording {
namespace {

using testing::MemoryFile;

const TrackInfo kTrack{"H265", 640, 360, base::Bytes{1, 2, 3}};

// Three fragments: wall times 1 s apart from an odd millisecond.
MemoryFile ThreeFragments(bool with_prft = true) {
  MemoryFile file;
  Muxer mux(file, kTrack, 1700000000000, 0);
  for (int f = 0; f < 3; ++f) {
    std::vector<Sample> samples = {{base::Bytes(100 + f, 1), 3000, true}, {base::Bytes(50, 2), 4500, false}};
    mux.Write(1700000000001 + 999 * f, samples);
  }
  if (!with_prft) {
    // Rename each prft so the reader skips it as an unknown box.
    for (size_t at = 0; (at = std::string(file.bytes.begin(), file.bytes.end()).find("prft", at)) != std::string::npos; ++at) {
      file.bytes[at] = 'x';
    }
  }
  return file;
}

TEST(Mp4ReaderTest, IndexesSamplesWithWallTimes) {
  MemoryFile file = ThreeFragments();
  FileInfo info = ReadMP4(file, file.bytes.size());
  EXPECT_EQ(info.track, kTrack);
  ASSERT_EQ(info.samples.size(), 6u);
  EXPECT_FALSE(info.truncated);
  EXPECT_EQ(info.valid_size, static_cast<int64_t>(file.bytes.size()));
  uint64_t dts = 0;
  for (size_t i = 0; i < 6; ++i) {
    const SampleRef& s = info.samples[i];
    EXPECT_EQ(s.dts, dts);
    EXPECT_EQ(s.key, i % 2 == 0);
    EXPECT_EQ(file.bytes[static_cast<size_t>(s.off)], i % 2 == 0 ? 1 : 2);
    dts += s.dur;
  }
  EXPECT_EQ(info.samples[0].wall_ms, 1700000000001);
  EXPECT_EQ(info.samples[1].wall_ms, 1700000000001 + 3000 / 90);
  EXPECT_EQ(info.samples[2].wall_ms, 1700000001000);  // the second fragment's own prft

  MemoryFile bare = ThreeFragments(false);
  for (const SampleRef& s : ReadMP4(bare, bare.bytes.size()).samples) EXPECT_EQ(s.wall_ms, 0);
}

TEST(Mp4ReaderTest, ToleratesADamagedTail) {
  MemoryFile file = ThreeFragments();
  FileInfo whole = ReadMP4(file, file.bytes.size());
  const int64_t second_end = whole.samples[3].off + whole.samples[3].size;
  MemoryFile cut = file;
  cut.bytes.resize(file.bytes.size() - 20);  // inside the last mdat
  FileInfo info = ReadMP4(cut, cut.bytes.size());
  EXPECT_EQ(info.samples.size(), 4u);
  EXPECT_TRUE(info.truncated);
  EXPECT_EQ(info.valid_size, second_end);
  cut.bytes.resize(file.bytes.size() + 5, 0);  // stray bytes after the file
  std::copy(file.bytes.begin(), file.bytes.end(), cut.bytes.begin());
  EXPECT_TRUE(ReadMP4(cut, cut.bytes.size()).truncated);

  MemoryFile in_moov = file;
  in_moov.bytes.resize(100);
  EXPECT_THROW(ReadMP4(in_moov, in_moov.bytes.size()), Error);
}

// Each fault of structure refuses the whole file.
TEST(Mp4ReaderTest, RefusesStructuralFaults) {
  const MemoryFile good = ThreeFragments();
  const std::string text(good.bytes.begin(), good.bytes.end());
  auto with = [&](std::function<void(base::Bytes&)> change) {
    MemoryFile f = good;
    change(f.bytes);
    return f;
  };
  auto put32 = [](base::Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  const size_t moof = text.find("moof") - 4, trun = text.find("trun") - 4, prft = text.find("prft") - 4,
               entry = text.find("hvc1") - 4, mdat = text.find("mdat") - 4;
  struct Case {
    const char* what;
    MemoryFile file;
  } cases[] = {
      {"other sample entry", with([&](base::Bytes& b) { b[entry + 4] = 'x'; })},
      {"trun flags", with([&](base::Bytes& b) { b[trun + 11] = 0x05; })},
      {"trun too short for its count", with([&](base::Bytes& b) { put32(b, trun + 12, 1000); })},
      {"prft of version 0", with([&](base::Bytes& b) { b[prft + 8] = 0; })},
      {"mdat without moof", with([&](base::Bytes& b) { b[moof + 4] = 'x'; })},
      {"sample outside its mdat", with([&](base::Bytes& b) { put32(b, trun + 16, 5000); })},
      {"moof before moov", with([&](base::Bytes& b) { b[text.find("moov")] = 'x'; })},
      {"sample size past mdat", with([&](base::Bytes& b) { put32(b, mdat, 20); put32(b, mdat + 20, 0); })},
  };
  for (auto& c : cases) {
    try {
      ReadMP4(c.file, c.file.bytes.size());
      ADD_FAILURE() << c.what;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrNotRecording)) << c.what << ": " << e.what();
    }
  }
  MemoryFile avc3 = with([&](base::Bytes& b) { std::copy_n("hev1", 4, b.begin() + static_cast<long>(entry + 4)); });
  EXPECT_EQ(ReadMP4(avc3, avc3.bytes.size()).track.codec, "H265");
}

TEST(Mp4ReaderTest, TopLevelBoxSizes) {
  MemoryFile file = ThreeFragments();
  const size_t plain = file.bytes.size();
  // A free box with a 64-bit size, then an mdat-sized filler of size 0
  // running to the end of the file.
  Boxes b;
  b.U32(1);
  b.Raw(base::AsBytes("free"));
  b.U64(24);
  b.U64(0);
  b.U32(0);
  b.Raw(base::AsBytes("skip"));
  b.Zero(10);
  file.bytes.insert(file.bytes.end(), b.bytes().begin(), b.bytes().end());
  FileInfo info = ReadMP4(file, file.bytes.size());
  EXPECT_EQ(info.samples.size(), 6u);
  EXPECT_FALSE(info.truncated);
  EXPECT_EQ(info.valid_size, static_cast<int64_t>(plain));
}

}  // namespace
}  // namespace tavrel::recording
