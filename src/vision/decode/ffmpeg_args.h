// The ffmpeg command line of one decoder process.
#pragma once

#include <string>
#include <vector>

namespace tavrel::decode {

struct ArgsInput {
  std::string program;
  std::string codec;  // "H264" or "H265"
  std::string hw;     // "none": software with slice threads
  std::string pix_fmt;
  long width = 0, height = 0;
  int skip_first = 0;  // 0, or only for a decoder's first process
};

// The program and its arguments: raw pictures of the output size on
// standard output and, per picture, a framecrc line of a 2x2 grey copy on
// standard error, whose time tells which input packet it came from.
std::vector<std::string> FFmpegArgs(const ArgsInput& in);

}  // namespace tavrel::decode
