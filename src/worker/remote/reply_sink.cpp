#include "worker/remote/reply_sink.h"

#include "base/error.h"

namespace tavrel::worker {

void ReplySink::Write(std::span<const uint8_t> bytes) {
  if (stop_.stop_requested()) throw Error("client went away");
  part_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  taken_ += bytes.size();
  if (part_.size() >= kPart) Send();
}

void ReplySink::Finish() {
  if (!part_.empty()) Send();
}

void ReplySink::Send() {
  w_.Write(part_);
  part_.clear();
  if (!w_.Flush() || stop_.stop_requested()) throw Error("client went away");
}

}  // namespace tavrel::worker
