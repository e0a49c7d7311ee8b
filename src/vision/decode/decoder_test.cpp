#include "vision/decode/decoder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "vision/decode/fake_ffmpeg_testing.h"
#include "vision/decode/find_ffmpeg.h"

namespace tavrel::decode {
namespace {

using DecoderTest = FakeFFmpegTest;

TEST_F(DecoderTest, NewChecksTheConfigurationInOrder) {
  struct Case {
    std::function<void(Config&)> set;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {[](Config& c) { c.codec = "h264"; }, "decode: unsupported codec \"h264\""},
      {[](Config& c) { c.codec = "VP8\n"; }, "decode: unsupported codec \"VP8\\x0a\""},
      {[](Config& c) { c.width = 0, c.height = 360; }, "decode: bad output size 0×360"},
      {[](Config& c) { c.width = 4097, c.height = 10; }, "decode: bad output size 4097×10"},
      {[](Config& c) { c.width = 641, c.height = 360, c.pix_fmt = "nv12"; },
       "decode: NV12 needs an even size, not 641×360"},
      {[](Config& c) { c.pix_fmt = "yuv420p"; }, "decode: unsupported pixel format \"yuv420p\""},
      {[](Config& c) { c.ffmpeg = "/nonexistent/ffmpeg"; }, ""},  // falls through to the search
      {[](Config& c) { c.width = 0, c.height = 0, c.pix_fmt = "nv12"; }, ""},
  };
  for (const Case& c : cases) {
    try {
      Make("", c.set);
      EXPECT_EQ("", c.error);
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // Defaults: 640 x 360 rgb24, software decoding on this platform.
  auto d = Make("", [](Config& c) { c.width = 0, c.height = 0; });
  EXPECT_EQ(d->GetStats().hwaccel, "none");
  EXPECT_EQ(d->mode(), Mode::kKeyframes);
}

TEST_F(DecoderTest, NewReportsAMissingFFmpegAsTheSearchDoes) {
  env_.Set("TAVREL_FFMPEG", std::nullopt);
  env_.Set("PATH", "");
  try {
    Make("", [](Config& c) { c.ffmpeg = "relative/ffmpeg"; });
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrFFmpegNotFound)) << e.what();
  }
}

// Before Start nothing drains the input queue: the 257th non-key packet
// flushes the 256 queued and itself, and delta packets wait for a key frame.
TEST_F(DecoderTest, AFullInputQueueIsFlushedUntilTheNextKeyFrame) {
  auto d = Make();
  d->Push(Key(0));
  for (uint32_t i = 1; i < 256; ++i) d->Push(Delta(i));
  EXPECT_EQ(d->GetStats().packets_dropped, 0u);
  d->Push(Delta(256));
  EXPECT_EQ(d->GetStats().packets_dropped, 257u);
  d->Push(Delta(257));
  EXPECT_EQ(d->GetStats().packets_dropped, 258u);
  d->Push(Key(258));
  d->Push(Delta(259));
  EXPECT_EQ(d->GetStats().packets_dropped, 258u);
  EXPECT_EQ(d->GetStats().packets_in, 260u);

  // A key frame as the 257th packet is queued alone.
  auto k = Make();
  for (uint32_t i = 0; i < 256; ++i) k->Push(i == 0 ? Key(i) : Delta(i));
  k->Push(Key(256));
  k->Push(Delta(257));
  EXPECT_EQ(k->GetStats().packets_dropped, 256u);

  // A recovery point ends the wait as a key frame does: intra refresh
  // sends no key frame after its first.
  auto r = Make();
  for (uint32_t i = 0; i < 257; ++i) r->Push(i == 0 ? Key(i) : Delta(i));
  r->Push(Recovery(257));
  r->Push(Delta(258));
  EXPECT_EQ(r->GetStats().packets_dropped, 257u);
}

// 10,000 packets before Start stay bounded by the queue limit and the
// decoder still works from the next key frame once started.
TEST_F(DecoderTest, ManyPacketsBeforeStartStayBounded) {
  auto d = Make();
  for (uint32_t i = 0; i < 10000; ++i) d->Push(i % 25 == 0 ? Key(i) : Delta(i));
  const Stats s = d->GetStats();
  EXPECT_EQ(s.packets_in, 10000u);
  EXPECT_GE(s.packets_dropped, 10000u - 256u);
  d->SetMode(Mode::kPaced, 0);
  d->Start();
  EXPECT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_delivered > 0; }));
}

TEST_F(DecoderTest, RefusesPacketsItCannotDecode) {
  auto d = Make();
  Packet wrong = Key(0);
  wrong.codec = "H265";
  Packet empty = Key(1);
  empty.data = std::make_shared<base::Bytes>();
  Packet none = Key(2);
  none.data.reset();
  Packet huge = Key(3);
  auto big = std::make_shared<base::Bytes>(16 << 20, 0);
  (*big)[3] = 1;  // a start code: only the size is wrong
  huge.data = big;
  Packet raw = Key(4);
  raw.data = std::make_shared<base::Bytes>(base::Bytes{0x65, 0x88, 0x80});  // no start code
  for (Packet* p : {&wrong, &empty, &none, &huge, &raw}) d->Push(std::move(*p));
  d->Push(Delta(5));  // its reference was refused
  EXPECT_EQ(d->GetStats().packets_dropped, 6u);
  d->Push(Key(6));
  EXPECT_EQ(d->GetStats().packets_dropped, 6u);
}

// Each refusal says why, once per run of refusals: the packets after the
// first wait for a key frame anyway.
TEST_F(DecoderTest, LogsWhyAPacketIsRefused) {
  auto d = Make();
  const auto with = [](std::shared_ptr<base::Bytes> data) {
    Packet p = Key(0);
    p.data = std::move(data);
    return p;
  };
  Packet wrong = Key(0);
  wrong.codec = "H265";
  auto big = std::make_shared<base::Bytes>((8 << 20) + 1, 0);
  (*big)[3] = 1;
  const std::pair<Packet, std::string> cases[] = {
      {wrong, "decode: packet refused (codec \"H265\", not H264): waiting for the next key frame"},
      {with(std::make_shared<base::Bytes>(8 << 20, 0)),
       "decode: packet refused (no start code): waiting for the next key frame"},
      {with(big), "decode: packet refused (8388609 bytes, above 8388608): waiting for the next key frame"},
  };
  for (const auto& [bad, line] : cases) {
    d->Push(Key(1));
    d->Push(bad);
    d->Push(bad);
    EXPECT_EQ(LoggedAt(line).size(), 1u) << line;
  }
  EXPECT_EQ(Logs().size(), 3u);
}

TEST_F(DecoderTest, LogsTheReorderLineOnce) {
  auto d = Make();
  d->Push(Key(10));
  d->Push(Delta(12));
  d->Push(Delta(11));  // backwards
  d->Push(Delta(13));
  d->Push(Delta(12));  // again
  d->Push(Key(5));     // a key frame going back is a new start, not a reorder
  int seen = 0;
  for (const auto& l : Logs()) seen += l == "decode: the stream reorders pictures: SPS kept as sent";
  EXPECT_EQ(seen, 1);
}

TEST_F(DecoderTest, NextOrEndsAsTold) {
  auto d = StartPaced("", [](Config& c) { c.queue_len = 4; });
  PushGroup(*d, 2);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_delivered == 2; }));
  std::stop_source ended;
  ended.request_stop();
  // Queued pictures come out even though the context has ended.
  EXPECT_EQ(d->NextOr(ended.get_token()).timestamp, 0u);
  EXPECT_EQ(d->NextOr(ended.get_token()).seq, 2u);
  auto sentinel = [&](const std::function<void()>& f) -> const Sentinel* {
    try {
      f();
    } catch (const Error& e) {
      return e.sentinel();
    }
    return nullptr;
  };
  EXPECT_EQ(sentinel([&] { d->NextOr(ended.get_token()); }), &kErrCancelled);
  std::stop_source interrupt;
  std::thread later([&] { interrupt.request_stop(); });
  EXPECT_EQ(sentinel([&] { d->NextOr({}, interrupt.get_token()); }), &kErrInterrupted);
  later.join();
  std::thread closer([&] { d->Close(); });
  EXPECT_EQ(sentinel([&] { d->NextOr({}); }), &kErrClosed);
  closer.join();
  EXPECT_FALSE(d->TryNext());
}

size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Each analysed camera runs a decoder: its threads are the feeder and one
// reader of the child's pictures and standard error, however long it runs.
TEST_F(DecoderTest, ADecoderRunsTwoThreads) {
  auto d = Make();
  d->SetMode(Mode::kPaced, 0);
  const size_t before = ProcessThreads();
  d->Start();
  PushGroup(*d, 3);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_delivered == 3; }));
  EXPECT_EQ(ProcessThreads(), before + 2);
  d->Close();
  EXPECT_EQ(ProcessThreads(), before);
}

TEST_F(DecoderTest, RecycledBuffersAreReusedUpToTheQueueLengthAndTwo) {
  // Kept: a full queue's buffers, the picture being read, one in the
  // consumer's hands; here 1 + 2.
  auto d = StartPaced("", [](Config& c) { c.queue_len = 1; });
  std::vector<const uint8_t*> given;
  std::vector<Frame> frames;
  for (uint32_t i = 0; i < 4; ++i) {
    Push(*d, i == 0 ? Key(i) : Delta(i));
    ASSERT_TRUE(WaitStats(*d, [i](const Stats& s) { return s.frames_delivered == i + 1; }));
    frames.push_back(*d->TryNext());
    given.push_back(frames.back().image->pix().data());
  }
  // A picture of another size keeps nothing; the fourth of four is dropped.
  Frame odd;
  odd.image = img::RGB::Black(2, 2);
  d->Recycle(std::move(odd));
  for (Frame& f : frames) d->Recycle(std::move(f));
  std::vector<const uint8_t*> reused;
  for (uint32_t i = 4; i < 8; ++i) {
    Push(*d, Delta(i));
    ASSERT_TRUE(WaitStats(*d, [i](const Stats& s) { return s.frames_delivered == i + 1; }));
    Frame f = *d->TryNext();
    reused.push_back(f.image->pix().data());
    EXPECT_EQ(f.image->pix()[0], i);  // the fake fills a picture with its packet index
  }
  // The reader had taken a fresh buffer for picture 4 before the recycling;
  // pictures 5 to 7 went into the three kept ones.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::count(reused.begin(), reused.end(), given[i]), 1) << i;
  EXPECT_EQ(std::count(reused.begin(), reused.end(), given[3]), 0);
}

}  // namespace
}  // namespace tavrel::decode
