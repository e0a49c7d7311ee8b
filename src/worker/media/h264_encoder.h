// The H.264 encoder of an ffmpeg program that clip conversion uses: read
// from the program's encoder list by a preference per operating system, and
// confirmed by a one-frame test encode, since ffmpeg lists encoders whose
// hardware is absent (Debian's lists h264_vaapi on machines without a
// render device).
//
// Threads: any; the cache is shared and never emptied.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::worker {

// The preferred encoders the list names, best first. Lines with at least
// two fields whose first is six characters starting with "V" (ffmpeg's
// capability column of a video encoder) name their second field. os:
// "windows", "darwin", anything else.
std::vector<std::string> H264Candidates(std::string_view os, std::string_view encoders);
// The first of them; empty when none.
std::string PickH264(std::string_view os, std::string_view encoders);

// The ffmpeg arguments that select and set up an encoder for conversion.
std::vector<std::string> EncoderArgs(const std::string& name);

// This build's operating system name for the preference lists.
std::string_view OsName();

class H264Encoders {
 public:
  // Runs an argument vector with a 10 s limit: its standard output when it
  // exits 0, nothing when it cannot start, fails or times out.
  using Runner = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;

  explicit H264Encoders(std::string os = std::string(OsName()), Runner run = {});

  // The hub's cache.
  static H264Encoders& Shared();

  // The first listed candidate whose test encode ("-f lavfi -i
  // color=s=64x64:d=0.1", its EncoderArgs, "-f null -") succeeds; empty
  // when none. A confirmed name is cached, and so is the empty name of a
  // list without candidates; when the list cannot be read or every test
  // encode failed nothing is cached and the next call probes again.
  std::string Encoder(const std::string& ffmpeg);

 private:
  const std::string os_;
  const Runner run_;
  std::mutex mu_;
  std::map<std::string, std::string> chosen_;  // guarded by mu_
};

}  // namespace tavrel::worker
