// The console's questions to the user: a prompt on standard output and
// one answer line from standard input, read through one buffered reader
// so that typed-ahead lines are never lost between questions.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace tavrel::cmd {

class Prompter {
 public:
  explicit Prompter(FILE* in = stdin, FILE* out = stdout) : in_(in), out_(out) {}

  // Prints the prompt (no line break) and reads one line, trimmed of
  // surrounding white space. Lines longer than kMaxLine are cut there.
  // Throws when the input ends.
  std::string Ask(std::string_view prompt);
  // The same with the terminal's echo off, then a line break. Throws when
  // the input is not a terminal: a secret is never read from a pipe where
  // it would have been typed visibly or stored in a file.
  std::string AskSecret(std::string_view prompt);

  static constexpr size_t kMaxLine = 4096;

 private:
  std::string ReadLine();
  FILE* in_;
  FILE* out_;
};

// Writes a captcha picture where only this account can read it: a new
// file (0600, never following a planted link, never replacing anything)
// in $XDG_RUNTIME_DIR when set, else in dir. The caller removes it.
std::filesystem::path SaveCaptcha(const std::filesystem::path& dir, const base::Bytes& image);

}  // namespace tavrel::cmd
