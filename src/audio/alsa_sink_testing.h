// ALSA's default output pointed at a file for tests: an .asoundrc in a
// test HOME whose default PCM is "type file" over "null", so a test reads
// back exactly the samples that were played (followed by the zeros that
// fill the last period).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/files.h"

namespace tavrel::audio {

class AlsaFileSink {
 public:
  // Writes home/.asoundrc; the sink file is home/sink.raw.
  explicit AlsaFileSink(const std::filesystem::path& home) : sink_(home / "sink.raw") {
    std::filesystem::create_directories(home);
    std::ofstream(home / ".asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \""
                                      << sink_.string() << "\"\n  format \"raw\"\n}\n";
  }

  void Clear() { std::filesystem::remove(sink_); }
  std::vector<int16_t> Samples() const {
    const auto bytes = base::ReadFile(sink_).value_or("");
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
  }
  // The sink holds exactly these samples, then only zeros.
  void ExpectPlayed(const std::vector<int16_t>& played) const {
    const auto sink = Samples();
    ASSERT_GE(sink.size(), played.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), sink.begin()));
    EXPECT_TRUE(std::all_of(sink.begin() + long(played.size()), sink.end(), [](int16_t v) { return v == 0; }));
  }

 private:
  std::filesystem::path sink_;
};

}  // namespace tavrel::audio
