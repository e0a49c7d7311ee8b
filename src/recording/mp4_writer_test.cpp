#include "recording/mp4_writer.h"

#include <gtest/gtest.h>

#include "recording/mp4_reader.h"
#include "recording/mp4_testing.h"

namespace tavrel::recording {
namespace {

using testing::MemoryFile;

uint32_t U32At(const base::Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
uint64_t U64At(const base::Bytes& b, size_t at) { return uint64_t{U32At(b, at)} << 32 | U32At(b, at + 4); }

const TrackInfo kTrack{"H264", 1920, 1080, base::Bytes{1, 0x64, 0, 0x28, 0xFF, 0xE1, 0, 0, 1, 0, 0}};

TEST(Mp4WriterTest, FragmentLayout) {
  std::vector<Sample> samples = {{base::Bytes(1000, 7), 3000, true}};
  base::Bytes f = BuildFragment(1, 0, 1700000000123, samples);
  // prft 32 bytes, then moof of 100 bytes with data offset 108, then mdat.
  EXPECT_EQ(U32At(f, 0), 32u);
  EXPECT_EQ(U32At(f, 32), 100u);
  EXPECT_EQ(std::string(f.begin() + 36, f.begin() + 40), "moof");
  const size_t trun = 32 + 8 + 16 + 8 + 16 + 20;  // moof header, mfhd, traf header, tfhd, tfdt
  EXPECT_EQ(std::string(f.begin() + trun + 4, f.begin() + trun + 8), "trun");
  EXPECT_EQ(U32At(f, trun + 8), 0x000701u);
  EXPECT_EQ(U32At(f, trun + 16), 108u);
  EXPECT_EQ(U32At(f, trun + 28), 0x02000000u);
  EXPECT_EQ(U32At(f, 132), 1008u);
  EXPECT_EQ(f.size(), 32u + 100 + 1008);

  samples.push_back({base::Bytes(10, 1), 3000, false});
  f = BuildFragment(2, 3000, 0, samples);
  EXPECT_EQ(U32At(f, 32), 88u + 12 * 2);
  EXPECT_EQ(U32At(f, trun + 16), 96u + 12 * 2);
  EXPECT_EQ(U32At(f, trun + 40), 0x01010000u);
}

TEST(Mp4WriterTest, InitSegmentAndPatchedDurations) {
  MemoryFile file;
  Muxer mux(file, kTrack, 1700000000000, 0);
  EXPECT_EQ(U32At(file.bytes, 0), 28u);  // ftyp
  EXPECT_EQ(mux.offset(), static_cast<int64_t>(file.bytes.size()));
  std::vector<Sample> minute(1800, Sample{base::Bytes(8, 0), 3000, false});
  minute[0].key = true;
  mux.Write(1700000000000, minute);
  MemoryFile patched = file;
  mux.PatchDurations(patched);
  InitSegment again = BuildInitSegment(kTrack, 0, 1700000000000);
  for (size_t at : again.fields.movie) EXPECT_EQ(U64At(patched.bytes, at), 60000u);
  FileInfo info = ReadMP4(patched, patched.bytes.size());
  EXPECT_EQ(info.created_ms, 1700000000000);
  EXPECT_EQ(info.track, kTrack);
  EXPECT_EQ(info.samples.size(), 1800u);
  // mdhd keeps 0: look for it after its type.
  std::string text(patched.bytes.begin(), patched.bytes.end());
  size_t mdhd = text.find("mdhd");
  EXPECT_EQ(U64At(patched.bytes, mdhd + 4 + 4 + 16 + 4), 0u);
  // The same track built with its duration up front gives the same bytes.
  EXPECT_EQ(base::Bytes(patched.bytes.begin(), patched.bytes.begin() + static_cast<long>(again.bytes.size())),
            BuildInitSegment(kTrack, 1800 * 3000, 1700000000000).bytes);
}

TEST(Mp4WriterTest, ACreationTimePastMillisecondsReadsAsAbsent) {
  MemoryFile file;
  Muxer mux(file, kTrack, 1700000000000, 0);
  const std::vector<Sample> one = {Sample{base::Bytes(8, 0), 3000, true}};
  mux.Write(1700000000000, one);
  // mvhd version 1: its creation time follows the type and 4 bytes of
  // version and flags; seconds since 1904 that no int64 of ms can hold.
  std::string text(file.bytes.begin(), file.bytes.end());
  const size_t created = text.find("mvhd") + 4 + 4;
  for (size_t i = 0; i < 8; ++i) file.bytes[created + i] = 0xff;
  EXPECT_EQ(ReadMP4(file, file.bytes.size()).created_ms, 0);
}

TEST(Mp4WriterTest, EmptyAndFailedWritesKeepTheMuxerConsistent) {
  MemoryFile file;
  Muxer mux(file, kTrack, 0, 0);
  const int64_t init = mux.offset();
  mux.Write(5, {});
  EXPECT_EQ(mux.sequence(), 0u);
  EXPECT_EQ(mux.offset(), init);
  std::vector<Sample> one = {{base::Bytes(4, 1), 3000, true}};
  file.fail_writes = true;
  EXPECT_THROW(mux.Write(5, one), Error);
  EXPECT_EQ(mux.sequence(), 1u);
  EXPECT_EQ(mux.offset(), init);
  EXPECT_EQ(mux.decode_time(), 0u);
  file.fail_writes = false;
  mux.Write(5, one);
  EXPECT_EQ(mux.sequence(), 2u);
  EXPECT_EQ(mux.decode_time(), 3000u);
  EXPECT_EQ(ReadMP4(file, file.bytes.size()).samples.size(), 1u);
}

}  // namespace
}  // namespace tavrel::recording
