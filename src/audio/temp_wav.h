// A speech temporary: a new empty file "speech-XXXXXX.wav" made with
// mkstemps in an owner-only folder, removed when the object goes, on every
// way out.
#pragma once

#include <filesystem>

namespace tavrel::audio {

class TempWav {
 public:
  // Creates dir (0700) when missing and the file in it (0600). Throws
  // when either cannot be made.
  explicit TempWav(const std::filesystem::path& dir);
  ~TempWav();
  TempWav(const TempWav&) = delete;
  TempWav& operator=(const TempWav&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrel::audio
