// The decoder's process handling against the scripted fake ffmpeg on a fake
// clock: the command line, pacing, tying pictures to packets, and each
// failure the decoder detects with its cure.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "vision/decode/fake_ffmpeg_testing.h"

namespace tavrel::decode {
namespace {

using RecoveryTest = FakeFFmpegTest;

std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST_F(RecoveryTest, RunsTheCommandLineAsWritten) {
  auto d = Make("", [](Config& c) {
    c.skip_first = 3;
    c.pix_fmt = "nv12";
  });
  d->Start();
  Push(*d, Key(0));
  ASSERT_TRUE(WaitFor([&] { return Runs().size() == 1; }));
  EXPECT_EQ(Joined(Runs()[0].args),
            "-hide_banner -loglevel error -nostdin -flags low_delay -probesize 32 -analyzeduration 0 "
            "-thread_type slice -f h264 -i pipe:0 -an -sn -filter_complex_threads 1 -filter_complex "
            "[0:v]select=gte(n\\,3),scale=4:2:flags=fast_bilinear,split=2[o][i];[i]scale=2:2:flags=neighbor,"
            "format=gray[t] -map [o] -pix_fmt nv12 -fps_mode passthrough -avioflags direct -threads 1 -f rawvideo "
            "pipe:1 -map [t] -fps_mode passthrough -avioflags direct -threads 1 -f framecrc pipe:2");
}

TEST_F(RecoveryTest, PacedModeDeliversAtTheRate) {
  struct Case {
    double fps;
    uint64_t delivered;
  };
  for (const Case& c : {Case{5, 5}, Case{0, 25}, Case{25, 25}}) {
    auto d = Make("", [](Config& cfg) { cfg.queue_len = 32; });
    d->SetMode(Mode::kPaced, c.fps);
    d->Start();
    PushGroup(*d, 25);
    ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_decoded == 25; })) << c.fps;
    const Stats s = d->GetStats();
    EXPECT_EQ(s.frames_delivered, c.delivered) << c.fps;
    EXPECT_EQ(s.frames_skipped, 25 - c.delivered) << c.fps;
    EXPECT_EQ(s.latency.items, 25u);
    if (c.fps == 5) {
      for (uint32_t want : {0u, 5u, 10u, 15u, 20u}) EXPECT_EQ(d->TryNext()->timestamp, want * 3600);
    }
  }
}

TEST_F(RecoveryTest, KeyframeModeDecodesKeyFramesOnlyAndTheSwitchCatchesUp) {
  auto d = Make();
  d->Start();
  Push(*d, Key(0));
  for (uint32_t i = 1; i < 5; ++i) Push(*d, Delta(i));
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_delivered == 1; }));
  EXPECT_EQ(d->GetStats().packets_fed, 1u);
  EXPECT_EQ(d->TryNext()->timestamp, 0u);
  // Switched to paced while idle: the group is fed up to its newest packet,
  // which comes out without waiting for another packet.
  d->SetMode(Mode::kPaced, 15);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_delivered == 2; }));
  EXPECT_EQ(d->TryNext()->timestamp, 4 * 3600u);
  EXPECT_EQ(d->GetStats().frames_skipped, 3u);
}

// In key-frame mode ffmpeg may sit on a key frame's picture until more
// input comes: the same key frame again pushes it out, after 600 ms while
// the process has given no picture yet, and its own copy comes out skipped.
TEST_F(RecoveryTest, AHeldKeyFrameIsKickedOut) {
  auto d = Make("hold");
  d->Start();
  Push(*d, Key(0));
  for (int i = 0; i < 12; ++i) Step(*d, 50);  // 600 ms: not yet
  EXPECT_EQ(d->GetStats().kicks, 0u);
  Step(*d, 50);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_delivered == 1; }));
  EXPECT_EQ(d->GetStats().kicks, 1u);
  EXPECT_EQ(d->TryNext()->timestamp, 0u);
  // The kicked copy is held in turn until the next key frame; it comes out
  // skipped, and that key frame's own picture is delivered after its kick.
  Push(*d, Key(1));
  for (int i = 0; i < 4; ++i) Step(*d, 50);  // 120 ms once a picture came out
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_delivered == 2; }));
  const Stats s = d->GetStats();
  EXPECT_EQ(s.kicks, 2u);
  EXPECT_EQ(s.frames_skipped, 1u);
  EXPECT_EQ(d->TryNext()->timestamp, 3600u);
}

// An open group's CRA is kicked as an IDR is: without it a held CRA's
// picture would wait for the next key frame.
TEST_F(RecoveryTest, AHeldCraIsKickedOut) {
  auto d = Make("hold", [](Config& c) { c.codec = "H265"; });
  d->Start();
  // CRA (21), with the slice header's first-slice flag.
  Push(*d, Packet{"H265", std::make_shared<base::Bytes>(base::Bytes{0, 0, 0, 1, 0x2a, 0x01, 0xaf, 0x80}), 0, true});
  for (int i = 0; i < 13; ++i) Step(*d, 50);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_delivered == 1; }));
  EXPECT_EQ(d->GetStats().kicks, 1u);
}

TEST_F(RecoveryTest, AGroupOf900WithoutAKeyFrameIsClosed) {
  auto d = Make("", [](Config& c) { c.max_pending = 1000; });  // key-frame mode: only the key frame is fed
  d->Start();
  d->Push(Key(0));
  for (uint32_t i = 1; i < 903; ++i) d->Push(Delta(i));
  ASSERT_TRUE(WaitFor([&] { return DecoderTesting::CaughtUp(*d); }));
  // Packets 0..899 fill the group; 900 closes it and it and the next two drop.
  EXPECT_EQ(d->GetStats().packets_dropped, 3u);
  // A recovery point opens a group as a key frame does.
  Push(*d, Recovery(903));
  Push(*d, Delta(904));
  Push(*d, Key(905));
  EXPECT_EQ(d->GetStats().packets_dropped, 3u);
}

// Intra refresh: no key frame after the first, a recovery point every 25
// pictures. A full group goes on from its newest recovery point, so nothing
// is dropped, and a restart feeds the group again from there.
TEST_F(RecoveryTest, AFullGroupGoesOnFromItsNewestRecoveryPoint) {
  auto d = StartPaced();
  constexpr uint32_t kN = 1100;
  for (uint32_t i = 0; i < kN; ++i) Push(*d, i == 0 ? Key(i) : i % 25 == 0 ? Recovery(i) : Delta(i));
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_decoded == kN; }));
  EXPECT_EQ(d->GetStats().packets_dropped, 0u);
  ASSERT_EQ(kill(Runs()[0].pid, SIGKILL), 0);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.last_failure.starts_with("ffmpeg ended: "); }));
  for (int i = 0; i < 3; ++i) Step(*d, 50);
  // Full at packet 900, the group began again at 875: 875..1099 go in.
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_decoded == kN + 225; }));
  const Stats s = d->GetStats();
  EXPECT_EQ(s.packets_fed, kN + 225);
  EXPECT_EQ(s.restarts, 1u);
}

// Packet 5 gives no picture: the picture of 6 says idx 6, so 5 is passed
// over and counted lost.
TEST_F(RecoveryTest, ALostPictureIsPassedOver) {
  auto d = StartPaced("skip=5", [](Config& c) { c.queue_len = 16; });
  PushGroup(*d, 8);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_decoded == 7; }));
  EXPECT_EQ(d->GetStats().frames_lost, 1u);
  std::vector<uint32_t> got;
  while (auto f = d->TryNext()) got.push_back(f->timestamp / 3600);
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 3, 4, 6, 7}));
}

TEST_F(RecoveryTest, SkipFirstDropsTheFirstProcessesLeadingPictures) {
  auto d = StartPaced("", [](Config& c) {
    c.skip_first = 3;
    c.queue_len = 16;
  });
  PushGroup(*d, 5);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_decoded == 2; }));
  EXPECT_EQ(d->GetStats().frames_lost, 3u);
  EXPECT_EQ(d->TryNext()->timestamp, 3 * 3600u);
}

// With B-frames a picture comes out only once later packets went in, in
// presentation order, and its line names the packet that let it out: each
// picture still comes out once, in order, with its own timestamp, and is
// not taken for one ffmpeg held back. With SkipFirst the skipped pictures
// are the earliest ones.
TEST_F(RecoveryTest, PicturesOfAStreamWithBFramesComeOutOnceInPresentationOrder) {
  for (uint32_t skip : {0u, 2u}) {
    auto d = StartPaced("bframes", [&](Config& c) {
      c.queue_len = 16;
      c.skip_first = skip;
    });
    // Decoding order of I P B B, by presentation number.
    for (uint32_t i : {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11}) {
      Push(*d, i == 0 ? Key(i) : Delta(i));
      Step(*d);
    }
    // 11 and 12 wait in ffmpeg for packets to come.
    ASSERT_TRUE(WaitStats(*d, [&](const Stats& s) { return s.frames_decoded == 11 - skip; })) << skip;
    for (uint32_t want = skip; want < 11; ++want) {
      const auto f = d->TryNext();
      ASSERT_TRUE(f) << skip << " " << want;
      EXPECT_EQ(f->timestamp, want * 3600) << skip;
      EXPECT_EQ(f->image->pix()[0], want) << skip << ": the picture of another packet";
    }
    const Stats s = d->GetStats();
    EXPECT_EQ(s.frames_lost, skip);
    EXPECT_EQ(s.held_frames, 0u);
    EXPECT_EQ(s.restarts, 0u);
  }
}

// A line with an unparsable time, or none within 1 s: the picture goes to
// the oldest pending packet.
TEST_F(RecoveryTest, PicturesWithoutAUsableLineFallBackToTheOldestPacket) {
  for (const std::string script : {"garble=2", "omit=2"}) {
    const bool omit = script == "omit=2";
    auto d = StartPaced(script, [](Config& c) { c.queue_len = 16; });
    PushGroup(*d, 3);
    if (omit) {
      // Picture 2 waits for its line; after a second of the clock it goes on.
      ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_decoded == 2; }));
      WaitForLineWait();
      Step(*d, 1001);
    }
    ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_decoded == 3; })) << script;
    Push(*d, Delta(3));
    // Without one line the numbering of the lines is off by one from then
    // on: each picture waits its second and goes to the oldest packet.
    if (omit) {
      WaitForLineWait();
      Step(*d, 1001);
    }
    ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_decoded == 4; })) << script;
    EXPECT_EQ(d->GetStats().frames_lost, 0u) << script;
  }
}

// ffmpeg's output lies: nothing hangs and the counters move. Negative
// indexes and zero durations fall back to the order of the packets; a huge
// index names packets never written, so the process is restarted; an index
// that repeats matches nothing, so the stall rule restarts the process.
TEST_F(RecoveryTest, LyingOutputOnlyDegrades) {
  struct Case {
    std::string script;
    bool stalls;
    std::function<bool(const Stats&)> done;
  };
  const Case cases[] = {
      {"lines=neg", false, [](const Stats& s) { return s.frames_decoded == 10; }},
      {"lines=dur0", false, [](const Stats& s) { return s.frames_decoded == 10; }},
      {"lines=huge", false,
       [](const Stats& s) { return s.frames_decoded == 0 && s.last_failure.starts_with("out of step: "); }},
      // The restarted process may already have matched packet 0 again (and
      // stalled again) by the time the counters are read.
      {"lines=repeat", true,
       [](const Stats& s) { return s.frames_decoded >= 1 && s.last_failure.starts_with("no output: "); }},
  };
  for (const Case& c : cases) {
    auto d = StartPaced(c.script, [](Config& cfg) { cfg.queue_len = 64; });
    PushGroup(*d, 10);
    if (c.stalls) {  // picture 0 matched packet 0; the rest match nothing
      ASSERT_TRUE(WaitFor([&] { return DecoderTesting::Pending(*d) == 9; }));
      Step(*d, 5100);
    }
    EXPECT_TRUE(WaitStats(*d, c.done)) << c.script << ": " << d->GetStats().frames_decoded << " decoded, failure \""
                                       << d->GetStats().last_failure << "\"";
  }
}

// ffmpeg made two pictures of one packet: from then on every index is one
// ahead and each picture would pass its own packet over as lost, forever.
// Three pictures in a row that name packets not yet written restart ffmpeg,
// which puts the numbering right.
TEST_F(RecoveryTest, PicturesOutOfStepRestartFFmpeg) {
  auto d = StartPaced("extra=3", [](Config& c) { c.queue_len = 32; });
  uint32_t i = 0;
  for (; i < 8 && d->GetStats().last_failure.empty(); ++i) {
    Push(*d, i == 0 ? Key(i) : Delta(i));
    // The picture of packet 5 empties the queue a moment before the reader
    // counts it out of step: there, wait for the failure itself.
    WaitFor([&] {
      return i == 5 ? !d->GetStats().last_failure.empty()
                    : DecoderTesting::Pending(*d) == 0 || DecoderTesting::ProcessDead(*d);
    });
  }
  EXPECT_EQ(i, 6u);  // packets 3, 4 and 5 gave pictures named 4, 5 and 6
  EXPECT_EQ(d->GetStats().last_failure, "out of step: a picture of packet 6 with 6 fed");
  for (int k = 0; k < 4; ++k) Step(*d, 50);
  ASSERT_TRUE(WaitFor([&] { return d->GetStats().restarts == 1; }));
  Push(*d, Delta(i));
  std::optional<Frame> last;
  ASSERT_TRUE(WaitFor([&] {
    while (auto f = d->TryNext()) last = std::move(f);
    return last && last->timestamp == i * 3600;
  }));
  EXPECT_EQ(last->image->pix()[0], i);  // the new process's index of that packet: right again
}

TEST_F(RecoveryTest, FFmpegLinesAreCutAndRateLimited) {
  auto d = Make("flood");
  d->Start();
  Push(*d, Key(0));
  // The flood swallows the first checksum line: the picture waits its second.
  WaitForLineWait();
  Step(*d, 1001);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_delivered == 1; }));
  // 1 MiB without a newline: logged once, cut at 4 KiB.
  ASSERT_TRUE(WaitFor([&] { return !LoggedAt("ffmpeg: xxx").empty(); }));
  for (const auto& l : Logs())
    if (l.starts_with("ffmpeg: ")) {
      EXPECT_LE(l.size(), 8 + 4096u);
    }

  auto chatty = StartPaced("missingref=0");  // two ffmpeg lines per process
  // Seven processes (14 lines) within the first 10 s of the clock.
  for (uint32_t i = 0; i < 400 && Runs().size() < 8; ++i) {
    Push(*chatty, Key(i));
    Step(*chatty, 50);
  }
  ASSERT_GE(Runs().size(), 8u);
  ASSERT_LT(clock_.NowMs() - LoggedAt("ffmpeg: [h264").front(), 10'000);
  // 10 lines per 10 s window of the clock; the rest are counted. (The last
  // processes' lines may still be on their way: the clock stands still.)
  EXPECT_TRUE(WaitFor([&] { return LoggedAt("ffmpeg: [h264").size() >= 10; }));
  EXPECT_EQ(LoggedAt("ffmpeg: [h264").size(), 10u);
  // The next window opens with the count of what was held back.
  Step(*chatty, 10'000);
  Push(*chatty, Key(100));
  // The clock moves on until the restarted process has spoken (real time
  // bounds the wait: a loaded machine starts processes slowly).
  EXPECT_TRUE(WaitFor([&] {
    Step(*chatty, 50);
    return !LoggedAt("ffmpeg lines held back").empty();
  }));
  EXPECT_EQ(LoggedAt("ffmpeg lines held back").size(), 1u);
}

// Killed from outside with no packet coming: no log line, the next tick
// sets a 100 ms restart, then the group goes in again through a new
// process and its newest picture comes out.
TEST_F(RecoveryTest, AnOutsideKillRestartsFromTheKeyFrame) {
  auto d = StartPaced("", [](Config& c) { c.queue_len = 8; });
  PushGroup(*d, 3);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_delivered == 3; }));
  const size_t logs = Logs().size();
  ASSERT_EQ(kill(Runs()[0].pid, SIGKILL), 0);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.last_failure.starts_with("ffmpeg ended: "); }));
  EXPECT_EQ(d->GetStats().last_failure, "ffmpeg ended: signal: killed");
  EXPECT_EQ(Logs().size(), logs);
  Step(*d, 50);  // sees it dead: restart in 100 ms
  Step(*d, 50);
  EXPECT_EQ(Runs().size(), 1u);
  Step(*d, 50);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_delivered == 4; }));
  const Stats s = d->GetStats();
  EXPECT_EQ(s.restarts, 1u);
  EXPECT_EQ(s.packets_fed, 6u);
  EXPECT_EQ(Runs().size(), 2u);
  for (int i = 0; i < 3; ++i) d->TryNext();
  EXPECT_EQ(d->TryNext()->timestamp, 2 * 3600u);
}

// A hardware method that never gives a picture: after the second dead
// process, software with slice threads.
TEST_F(RecoveryTest, FailingHardwareDecodingFallsBackToSoftware) {
  auto d = Make("hwfail", [](Config& c) { c.hwaccel = "vaapi"; });
  d->Start();
  Push(*d, Key(0));
  for (int i = 0; i < 40 && d->GetStats().frames_delivered == 0; ++i) {
    WaitFor([&] { return DecoderTesting::ProcessDead(*d) || d->GetStats().frames_delivered > 0; });
    Step(*d, 50);
  }
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_delivered == 1; }));
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_NE(Joined(runs[0].args).find("-hwaccel vaapi"), std::string::npos);
  EXPECT_NE(Joined(runs[1].args).find("-hwaccel vaapi"), std::string::npos);
  EXPECT_NE(Joined(runs[2].args).find("-thread_type slice"), std::string::npos);
  EXPECT_EQ(LoggedAt("decode: hardware decoding (vaapi) failed twice, switching to software").size(), 1u);
  EXPECT_EQ(d->GetStats().hwaccel, "none");
}

// "Missing reference picture" twice from one process is one hole: one
// restart, and the group from before the hole is not fed again.
TEST_F(RecoveryTest, AMissingReferenceIsOneHole) {
  auto d = StartPaced("missingref=2", [](Config& c) { c.queue_len = 8; });
  PushGroup(*d, 3);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.hole_resets == 1; }));
  ASSERT_TRUE(WaitFor([&] { return DecoderTesting::ProcessDead(*d); }));
  for (int i = 0; i < 4; ++i) Step(*d, 50);
  Push(*d, Delta(3));  // still the group before the hole: dropped
  const Stats s = d->GetStats();
  EXPECT_EQ(s.hole_resets, 1u);
  EXPECT_EQ(s.last_failure, "reference pictures missing (a hole in the stream): waiting for the next keyframe");
  EXPECT_EQ(s.packets_dropped, 1u);
  EXPECT_EQ(Runs().size(), 1u);
  // The next key frame goes in once the restart time (which the dead
  // process keeps backing off) has come.
  Push(*d, Key(4));
  for (int i = 0; i < 10; ++i) Step(*d, 50);
  EXPECT_TRUE(WaitFor([&] {
    auto f = d->TryNext();
    return f && f->timestamp == 4 * 3600;
  }));
  EXPECT_EQ(d->GetStats().restarts, 1u);
}

TEST_F(RecoveryTest, AStallRestartsAndDiscardPendingRestsIt) {
  auto d = StartPaced("silent");
  PushGroup(*d, 3);
  Step(*d, 5000);
  EXPECT_EQ(d->GetStats().last_failure, "");
  Step(*d, 50);
  EXPECT_EQ(d->GetStats().last_failure, "no output: 3 of 3 fed pictures pending, mode 1");

  auto quiet = StartPaced("silent");
  PushGroup(*quiet, 3);
  quiet->DiscardPending();
  Step(*quiet, 8000);
  EXPECT_EQ(quiet->GetStats().last_failure, "");
  Push(*quiet, Delta(3));  // the clock starts again here
  Step(*quiet, 5000);
  EXPECT_EQ(quiet->GetStats().last_failure, "");
  Step(*quiet, 50);
  EXPECT_EQ(quiet->GetStats().last_failure, "no output: 4 of 4 fed pictures pending, mode 1");
}

// A child that stops reading its input: the write gives up at the stall
// bound (real time: the pipe is full), so the feeder goes on ticking and the
// restart brings the group back through a new process.
TEST_F(RecoveryTest, AChildThatStopsReadingIsRestarted) {
  auto d = StartPaced("stopread=2", [](Config& c) {
    c.queue_len = 8;
    c.stall_timeout = std::chrono::milliseconds(300);
  });
  // Larger than a pipe holds, so the third write cannot finish.
  const auto big = [](Packet p) {
    auto data = std::make_shared<base::Bytes>(*p.data);
    data->insert(data->end(), 256 << 10, 0x80);
    p.data = std::move(data);
    return p;
  };
  Push(*d, big(Key(0)));
  Push(*d, big(Delta(1)));
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_delivered == 2; }));
  Push(*d, big(Delta(2)));  // returns once the write has given up
  EXPECT_EQ(d->GetStats().last_failure, "write: no room in the pipe for 300 ms");
  EXPECT_EQ(LoggedAt("decode: restarting ffmpeg (write: no room in the pipe for 300 ms)").size(), 1u);
  std::optional<Frame> last;
  ASSERT_TRUE(WaitFor([&] {
    Step(*d, 50);
    while (auto f = d->TryNext()) last = std::move(f);
    return last && last->timestamp == 2 * 3600;
  }));
  EXPECT_EQ(last->image->pix()[0], 2);
  EXPECT_EQ(d->GetStats().restarts, 1u);
}

// A child that dies halfway through a picture: the half is no picture, and
// the restart delivers that packet's picture whole.
TEST_F(RecoveryTest, AChildDyingMidPictureIsRestarted) {
  auto d = StartPaced("die=2", [](Config& c) { c.queue_len = 8; });
  PushGroup(*d, 3);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.last_failure == "ffmpeg ended: exit status 1"; }));
  std::vector<Frame> got;
  ASSERT_TRUE(WaitFor([&] {
    Step(*d, 50);
    while (auto f = d->TryNext()) got.push_back(std::move(*f));
    return !got.empty() && got.back().timestamp == 2 * 3600;
  }));
  ASSERT_EQ(got.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].timestamp, i * 3600);
    const auto pix = got[i].image->pix();
    EXPECT_EQ(std::count(pix.begin(), pix.end(), uint8_t(i)), std::ptrdiff_t(pix.size())) << i;
  }
  EXPECT_EQ(d->GetStats().restarts, 1u);
}

// Garbage on standard error at 10 MB/s: every picture still comes out, in
// order, and the log gets its 10 lines per window, no more.
TEST_F(RecoveryTest, ANoisyChildKeepsDecodingAndItsLinesAreRateLimited) {
  auto d = StartPaced("noise", [](Config& c) { c.queue_len = 64; });
  PushGroup(*d, 40);
  ASSERT_TRUE(WaitStats(*d, [](const Stats& s) { return s.frames_delivered == 40; }));
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(d->TryNext()->timestamp, i * 3600);
  const Stats s = d->GetStats();
  EXPECT_EQ(s.restarts, 0u);
  EXPECT_EQ(s.frames_lost, 0u);
  EXPECT_EQ(LoggedAt("ffmpeg: $$$").size(), 10u);
}

// ffmpeg holding every picture until the next packet: 20 in a row restart
// it, 20 more within 300 s call the owner instead, 20 more restart again.
TEST_F(RecoveryTest, HeldPicturesRestartThenAskForAReopen) {
  std::vector<std::string> reopens;
  std::mutex mu;
  auto d = StartPaced("hold", [&](Config& c) {
    c.queue_len = 4;
    c.on_persistent_hold = [&](const std::string& why) {
      std::lock_guard lock(mu);
      reopens.push_back(why);
    };
  });
  std::vector<std::pair<uint64_t, uint64_t>> history;  // (restarts, reopens) as they change
  for (uint32_t i = 0; i < 200 && d->GetStats().held_restarts < 2; ++i) {
    Push(*d, Key(i));
    WaitFor([&] { return DecoderTesting::Pending(*d) <= 1 || DecoderTesting::ProcessDead(*d); });
    Step(*d, 50);
    const Stats s = d->GetStats();
    if (history.empty() || history.back() != std::make_pair(s.held_restarts, s.held_reopens))
      history.emplace_back(s.held_restarts, s.held_reopens);
  }
  EXPECT_EQ(history, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {1, 0}, {1, 1}, {2, 1}}));
  std::lock_guard lock(mu);
  EXPECT_EQ(reopens,
            std::vector<std::string>{
                "held frames: 20 pictures in a row came out only with the next packet, again after a restart"});
  EXPECT_GE(d->GetStats().held_frames, 60u);
}

// A program that cannot start is tried again on the back-off schedule, not
// on every packet.
TEST_F(RecoveryTest, AFailedStartBacksOffTo5Seconds) {
  const auto program = dir_.path() / "ffmpeg";
  std::filesystem::copy_file(TAVREL_FAKE_FFMPEG, program);
  auto d = Make("", [&](Config& c) { c.ffmpeg = program.string(); });
  std::filesystem::permissions(program, std::filesystem::perms::owner_read);  // no longer executable
  d->Start();
  const int64_t t0 = clock_.NowMs();
  for (int i = 0; i < 400; ++i) {  // 20 s, a key frame every tick
    Push(*d, Key(uint32_t(i)));
    Step(*d, 50);
  }
  std::vector<int64_t> gaps;
  const auto at = LoggedAt("decode: start ffmpeg: process: start");
  for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
  EXPECT_EQ(at.front(), t0);
  EXPECT_EQ(gaps, (std::vector<int64_t>{100, 200, 400, 800, 1600, 3200, 5000, 5000}));
}

// Close while Push and NextOr run on other threads; every child is reaped.
TEST_F(RecoveryTest, CloseRacesPushAndNextOr) {
  for (int round = 0; round < 5; ++round) {
    auto d = StartPaced("", [](Config& c) { c.clock = nullptr; });
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
      for (uint32_t i = 0; !stop; ++i) d->Push(i % 10 == 0 ? Key(i) : Delta(i));
    });
    std::thread reader([&] {
      try {
        for (;;) d->Recycle(d->NextOr({}));
      } catch (const Error& e) {
        EXPECT_TRUE(e.Is(kErrClosed)) << e.what();
      }
    });
    WaitStats(*d, [](const Stats& s) { return s.frames_delivered > 3; });
    d->Close();
    reader.join();
    stop = true;
    pusher.join();
  }
  for (const auto& r : Runs()) EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(r.pid))) << r.pid;
}

}  // namespace
}  // namespace tavrel::decode
