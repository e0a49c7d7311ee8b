// Test helper: a fake ffmpeg, a shell script found through TAVREL_FFMPEG,
// that records its arguments and standard input and then does what the
// test scripted.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testkit/scoped_env.h"

namespace tavrel::worker::testing {

class FakeFFmpeg {
 public:
  // `body` runs after the arguments (one a line) went to args.txt and
  // standard input to input.bin.
  FakeFFmpeg(const std::filesystem::path& dir, const std::string& body) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const auto path = dir / "ffmpeg";
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << (dir / "args.txt").string()
                        << "'\ncat > '" << (dir / "input.bin").string() << "'\n"
                        << body << "\n";
    chmod(path.c_str(), 0755);
    env_.Set("TAVREL_FFMPEG", path.string());
  }

  std::string Args() const { return Read("args.txt"); }
  std::string Input() const { return Read("input.bin"); }

 private:
  std::string Read(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
  testkit::ScopedEnv env_;
};

}  // namespace tavrel::worker::testing
