// Event clips and exports: the cut of a camera's ring for a time range,
// written as one standalone MP4 whose whole duration is known from the
// start. The cut always begins at the keyframe at or before the range's
// start and prefers HD over SD.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recording/mp4_reader.h"
#include "recording/mp4_writer.h"
#include "store/recording.h"

namespace tavrel::recording {

class Manager;

// One ring segment's share of a cut: its row, its index and the samples
// taken from it, in file order (never empty).
struct Piece {
  store::Segment seg;
  FileInfo info;
  std::vector<SampleRef> samples;
};

// What writeClip wrote.
struct ClipStats {
  int64_t start = 0;  // wall ms of the first sample
  int64_t end = 0;    // wall ms of the last sample plus its duration
  int64_t bytes = 0;  // bytes the sink took, initialization segment included
  int frames = 0;
  TrackInfo track;  // of the first piece's file
  double fps() const { return end > start ? frames * 1000.0 / static_cast<double>(end - start) : 0; }
};

// A sink that counts what its sink took, also when that sink then fails.
class CountWriter : public ByteSink {
 public:
  explicit CountWriter(ByteSink& w) : w_(w) {}
  void Write(std::span<const uint8_t> bytes) override;
  int64_t n() const { return n_; }

 private:
  ByteSink& w_;
  int64_t n_ = 0;
};

// Sample and keyframe times of a stored clip, in seconds from the start of
// its file.
struct ClipTimes {
  double duration = 0;
  std::vector<double> keyframes;
  std::vector<double> samples;
  std::string codec;
  int width = 0;
  int height = 0;
};

// Holds reader counts on segment paths for as long as it lives, so that
// retention leaves those files alone.
class ReaderGuard {
 public:
  ReaderGuard(Manager& m, std::vector<std::string> paths);
  ~ReaderGuard();
  ReaderGuard(const ReaderGuard&) = delete;
  ReaderGuard& operator=(const ReaderGuard&) = delete;

 private:
  Manager& m_;
  std::vector<std::string> paths_;
};

// A prepared download of at most ten minutes of one camera's ring. Its
// segments keep a reader count until the export is destroyed. WriteTo is
// meant to be called once, by the request that prepared it.
class Export {
 public:
  Export(Manager& m, std::vector<Piece> pieces, std::string name);
  // Writes the clip into the sink; returns the bytes written. Throws the
  // sink's or a file's error, after the bytes already written.
  int64_t WriteTo(ByteSink& sink);
  const std::string& Name() const { return name_; }

 private:
  Manager& m_;
  std::vector<Piece> pieces_;
  std::string name_;
  ReaderGuard readers_;
};

// The relative paths of the pieces' segments.
std::vector<std::string> PiecePaths(const std::vector<Piece>& pieces);

}  // namespace tavrel::recording
