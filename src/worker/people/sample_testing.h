// Test helpers of the sample routes: pictures whose JPEG comment segment
// scripts the gallery's extraction, the extractor that reads it, and
// pictures of exact sizes and absurd headers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "vision/gallery/extractor_testing.h"
#include "vision/gallery/types.h"
#include "vision/img/picture_testing.h"
#include "vision/img/still_testing.h"

namespace tavrel::worker::testing {

inline constexpr std::string_view kB = "------------------------ce7d8e241035d711";
inline const std::string kFormType = "multipart/form-data; boundary=" + std::string(kB);

struct Part {
  std::string name;
  std::string bytes;
  std::string filename = "";  // a file part when set
};

// A form body as curl -F writes it.
inline std::string Form(const std::vector<Part>& parts) {
  std::string s;
  for (const Part& p : parts) {
    s += "--" + std::string(kB) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) s += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    s += "\r\n\r\n" + p.bytes + "\r\n";
  }
  return s + "--" + std::string(kB) + "--\r\n";
}

// A POST of body with Content-Type type through the mux, the body cut at the
// route's limit as the server hands it over.
inline httpserver::ResponseRecorder PostTo(const httpserver::Mux& mux, const std::string& target,
                                           const std::string& body, const std::string& type) {
  httpserver::Request r;
  r.method = "POST";
  r.target = r.path = target;
  r.headers.Set("Content-Type", type);
  const uint64_t limit = mux.Prepare(r);
  r.SetBody(body.size() > limit ? "" : body, body.size() > limit);
  httpserver::ResponseRecorder w;
  mux.Serve(w, r);
  return w;
}

// The JPEG with a comment segment (FF FE) of text right after its start.
inline base::Bytes WithComment(const base::Bytes& jpeg, std::string_view text) {
  const size_t n = text.size() + 2;
  base::Bytes out;
  out.reserve(jpeg.size() + n + 2);
  for (uint8_t b : {jpeg[0], jpeg[1], uint8_t(0xff), uint8_t(0xfe), uint8_t(n >> 8), uint8_t(n)}) out.push_back(b);
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// A small real JPEG whose comment scripts its extraction (CommentExtractor).
inline base::Bytes ScriptedJpeg(std::string_view comment, int64_t w = 64, int64_t h = 48) {
  return WithComment(img::testing::MakeJpeg(img::testing::NoiseRgb(w, h), TJSAMP_420), comment);
}

// The JPEG grown to exactly n bytes by comment segments of filler.
inline base::Bytes PaddedJpeg(const base::Bytes& jpeg, size_t n) {
  base::Bytes out = jpeg;
  while (out.size() < n) {
    // A segment adds 4 + payload bytes; never leave fewer than 4 to add.
    size_t left = n - out.size();
    size_t payload = std::min<size_t>(left - 4, 65533);
    if (left - (payload + 4) > 0 && left - (payload + 4) < 4) payload -= 4;
    out = WithComment(out, std::string(payload, 'x'));
  }
  return out;
}

// The CRC-32 of PNG chunks (ISO 3309, as PNG's annex D computes it).
inline uint32_t PngCrc(const base::Bytes& b) {
  uint32_t c = 0xffffffffu;
  for (uint8_t byte : b) {
    c ^= byte;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xffffffffu;
}

// PNG chunk with its CRC.
inline void PngChunk(base::Bytes& out, std::string_view type, const base::Bytes& data) {
  const uint32_t n = uint32_t(data.size());
  out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  base::Bytes body(type.begin(), type.end());
  body.insert(body.end(), data.begin(), data.end());
  const uint32_t crc = PngCrc(body);
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
}

// A PNG that claims w x h (8-bit grey) and holds a token IDAT: only its
// header can be read.
inline base::Bytes PngHeaderOf(uint64_t w, uint64_t h) {
  base::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  PngChunk(out, "IHDR",
           {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 24), uint8_t(h >> 16),
            uint8_t(h >> 8), uint8_t(h), 8, 0, 0, 0, 0});
  PngChunk(out, "IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  PngChunk(out, "IEND", {});
  return out;
}

// Reads the comment of the picture: "reason=<word>" gives an unusable
// sample with that reason, "vec=<text>" the vector of text (VectorOf),
// "pose=<word>" the head pose (else front),
// "gate" waits until Open (or the store's stop). Face and body have models.
class CommentExtractor : public gallery::Extractor {
 public:
  gallery::Extraction Extract(std::stop_token stop, const gallery::Modality&, const base::Bytes& original) override {
    const std::string comment = CommentOf(original);
    if (comment.find("gate") != std::string::npos) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return open_; });
      if (!open_) throw Error("fake: stopped");
    }
    if (comment.empty()) throw Error("fake: no comment");
    gallery::Extraction x;
    x.quality = 0.8f;
    x.pose = "front";
    x.lighting = "day";
    x.thumb = {'t', 'h'};
    if (const std::string pose = Value(comment, "pose="); !pose.empty()) x.pose = pose;
    x.reason = Value(comment, "reason=");
    if (x.reason.empty()) {
      const auto v = gallery::VectorOf(Value(comment, "vec="));
      x.embeddings = {{"plain", v}, {"masked", v}};
    }
    return x;
  }
  gallery::ModelTag Model(const gallery::Modality& m) override {
    return m == "face" || m == "body" ? gallery::ModelTag{"fake", "1"} : gallery::ModelTag{"none", "0"};
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  static std::string CommentOf(const base::Bytes& b) {
    if (b.size() < 6 || b[0] != 0xff || b[1] != 0xd8 || b[2] != 0xff || b[3] != 0xfe) return "";
    const size_t n = size_t(b[4]) << 8 | b[5];
    if (n < 2 || 4 + n > b.size()) return "";
    return std::string(b.begin() + 6, b.begin() + 4 + long(n));
  }

 private:
  static std::string Value(const std::string& comment, std::string_view key) {
    const size_t at = comment.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return comment.substr(from, comment.find(';', from) - from);
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

}  // namespace tavrel::worker::testing
