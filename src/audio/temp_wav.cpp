#include "audio/temp_wav.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace tavrel::audio {

TempWav::TempWav(const std::filesystem::path& dir) {
  base::MakeOwnerOnlyDir(dir);
  std::string name = (dir / "speech-XXXXXX.wav").string();
  const int fd = mkstemps(name.data(), 4);
  if (fd < 0) throw Error(std::string("audio: speech file: ") + std::strerror(errno));
  close(fd);
  path_ = name;
}

TempWav::~TempWav() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace tavrel::audio
