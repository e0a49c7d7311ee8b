// An open file as the recording code writes and reads it: a sink for the
// muxer, a patch target for its durations and a source for the reader.
// Errors throw tavrel::Error with the system's reason.
#pragma once

#include <filesystem>

#include "recording/mp4_reader.h"
#include "recording/mp4_writer.h"

namespace tavrel::recording {

class FdFile : public ByteSink, public PatchTarget, public ByteSource {
 public:
  explicit FdFile(int fd) : fd_(fd) {}  // takes ownership
  ~FdFile() override;
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;

  void Write(std::span<const uint8_t> bytes) override;
  void WriteAt(uint64_t offset, std::span<const uint8_t> bytes) override;
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) override;
  // Forces written data to disk (and the size, but not other metadata).
  void Sync();
  // Closes now, reporting the error close gives.
  void Close();

 private:
  int fd_;
};

}  // namespace tavrel::recording
