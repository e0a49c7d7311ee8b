// Cuts a child's standard error into lines and reads ffmpeg's "framecrc"
// checksum lines among them. The bytes are ffmpeg's, so nothing here trusts
// them: lines are capped while they are read and numbers are checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::decode {

// Splits a byte stream at '\n' (a '\r' before it is dropped). A line longer
// than kMaxLine is cut to its first kMaxLine bytes and the rest, up to the
// next newline, is passed over, so a stream without newlines costs at most
// kMaxLine bytes of memory.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 4096;

  // Calls on_line(std::string_view) for every line that `data` completes.
  template <typename F>
  void Feed(std::span<const uint8_t> data, F&& on_line) {
    for (uint8_t b : data) {
      if (b == '\n') {
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (!cut_) on_line(std::string_view(line_));
        line_.clear();
        cut_ = false;
      } else if (line_.size() < kMaxLine) {
        line_.push_back(char(b));
      } else if (!cut_) {
        cut_ = true;
        on_line(std::string_view(line_));
      }
    }
  }
  // The unfinished last line at end of output, if any and not delivered yet.
  std::optional<std::string> Rest() const {
    if (line_.empty() || cut_) return std::nullopt;
    return line_;
  }

 private:
  std::string line_;
  bool cut_ = false;  // the current line was delivered cut; skip to its newline
};

// One checksum line: "stream, dts, pts, duration, size, checksum". Returns
// nothing for any other line (it is an ffmpeg message); for a checksum line
// the input index pts / duration, or -1 when either does not parse or the
// duration is below 1.
std::optional<int64_t> FramecrcIndex(std::string_view line);

}  // namespace tavrel::decode
