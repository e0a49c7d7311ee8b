#include "worker/remote/channel_writer.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "worker/remote/api_frame.h"

namespace tavrel::worker {
namespace {

// Handlers write in pieces; four chunks' worth may wait before one goes.
constexpr size_t kHeldChunks = 4;

bool IsJson(std::string_view text) {
  try {
    json::Parse(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

size_t ChannelWriter::Chunk() const { return binary_ ? kApiFrameChunk : kApiTextChunk; }

void ChannelWriter::Write(std::string_view data) {
  WriteHeader(200);
  buf_.append(data);
  while (buf_.size() >= kHeldChunks * Chunk()) SendChunk(Chunk(), false);
}

bool ChannelWriter::Flush() {
  if (buf_.empty()) return alive_;
  WriteHeader(200);
  // A frame never grows past what the peer reads, so a large flush goes
  // as several.
  while (!buf_.empty()) SendChunk(std::min(buf_.size(), Chunk()), false);
  return alive_;
}

std::string ChannelWriter::Opening() {
  std::string m = "{\"id\":" + json::Dump(json::Json(id_));
  if (!sent_) {
    m += ",\"status\":" + std::to_string(status_);
    json::Json headers = json::Json::object();
    for (const auto& [name, value] : header_) {
      bool seen = false;
      for (const auto& [k, v] : headers.items()) seen = seen || base::EqualFold(k, name);
      if (!seen) headers[name] = value;
    }
    if (!headers.empty()) m += ",\"headers\":" + json::Dump(headers);
  }
  sent_ = true;
  return m;
}

void ChannelWriter::SendChunk(size_t n, bool last) {
  const std::string_view chunk = std::string_view(buf_).substr(0, n);
  if (binary_) {
    if (seq_ == 0) alive_ = alive_ && sink_.SendJson(Opening() + ",\"binary\":true,\"seq\":0,\"last\":false}");
    std::vector<uint8_t> frame;
    frame.reserve(7 + id_.size() + chunk.size());
    AppendAPIBinary(frame, id_, ++seq_, last, base::AsBytes(chunk));
    alive_ = alive_ && sink_.SendFrame(std::move(frame));
  } else {
    std::string m = Opening() + ",\"body\":\"" + base::Base64Encode(base::AsBytes(chunk)) +
                    "\",\"seq\":" + std::to_string(seq_++) + ",\"last\":" + (last ? "true" : "false") + "}";
    alive_ = alive_ && sink_.SendJson(std::move(m));
  }
  buf_.erase(0, n);
}

void ChannelWriter::Finish() {
  WriteHeader(200);
  const std::string_view body = base::Trim(buf_);
  if (!sent_ && buf_.size() <= kApiTextChunk && header_.Value("Content-Type").starts_with("application/json") &&
      IsJson(body)) {
    alive_ = alive_ && sink_.SendJson(Opening() + ",\"body\":" + std::string(body) + ",\"seq\":0,\"last\":true}");
    return;
  }
  if (sent_ || !buf_.empty()) {
    while (buf_.size() > Chunk()) SendChunk(Chunk(), false);
    SendChunk(buf_.size(), true);
    return;
  }
  alive_ = alive_ && sink_.SendJson(Opening() + ",\"seq\":0,\"last\":true}");
}

}  // namespace tavrel::worker
