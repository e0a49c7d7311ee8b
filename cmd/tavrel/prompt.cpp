#include "prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/text.h"

namespace tavrel::cmd {
namespace {

std::string Trim(const std::string& s) { return std::string(base::Trim(s)); }

}  // namespace

std::string Prompter::ReadLine() {
  std::string line;
  for (int c; (c = std::fgetc(in_)) != EOF;) {
    if (c == '\n') return Trim(line);
    if (line.size() < kMaxLine) line.push_back(static_cast<char>(c));
  }
  if (!line.empty()) return Trim(line);
  throw Error("standard input ended");
}

std::string Prompter::Ask(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), out_);
  std::fflush(out_);
  return ReadLine();
}

std::string Prompter::AskSecret(std::string_view prompt) {
  const int fd = fileno(in_);
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) throw Error("reading the password: standard input is not a terminal");
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Echo goes off before the prompt shows, and nothing typed is discarded:
  // a password typed (or pasted) as soon as the prompt appears is neither
  // shown nor lost.
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) throw Error("reading the password: " + std::string(std::strerror(errno)));
  struct Restore {
    int fd;
    const termios& saved;
    ~Restore() { tcsetattr(fd, TCSANOW, &saved); }
  } restore{fd, saved};
  std::fwrite(prompt.data(), 1, prompt.size(), out_);
  std::fflush(out_);
  std::string secret = ReadLine();
  std::fputc('\n', out_);
  std::fflush(out_);
  return secret;
}

std::filesystem::path SaveCaptcha(const std::filesystem::path& dir, const base::Bytes& image) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path folder = runtime != nullptr && *runtime != '\0' ? std::filesystem::path(runtime) : dir;
  std::string name = (folder / "tavrel-captcha-XXXXXX.jpg").string();
  // mkostemps creates with O_EXCL (0600): an existing name, a planted link
  // included, is never opened.
  const int fd = mkostemps(name.data(), 4, O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw Error("captcha file in " + folder.string() + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < image.size()) {
    ssize_t n = ::write(fd, image.data() + off, image.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(name.c_str());
      throw Error("captcha file " + name + ": " + why);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return name;
}

}  // namespace tavrel::cmd
