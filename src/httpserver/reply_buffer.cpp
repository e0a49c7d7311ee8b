#include "httpserver/reply_buffer.h"

#include <algorithm>

#include "httpserver/wire.h"

namespace tavrel::httpserver {

void ReplyBuffer::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = (status < 100 || status > 999) ? 500 : status;
}

void ReplyBuffer::SetLength(uint64_t n) {
  if (!started_ && !detached_) length_ = n;
}

void ReplyBuffer::Write(std::string_view data) {
  WriteHeader(200);
  if (detached_ || !BodyAllowed(status_)) return;
  if (length_) {
    // Never more than declared: the length went out in the head.
    const uint64_t room = *length_ - std::min<uint64_t>(*length_, sent_ + body_.size());
    data = data.substr(0, std::min<uint64_t>(room, data.size()));
  }
  if (head_request_) {
    head_length_ += data.size();  // a HEAD reply tells the length it would have
  } else {
    body_.append(data);
  }
}

bool ReplyBuffer::Whole() const {
  return !length_ || head_request_ || !BodyAllowed(status_) || sent_ + body_.size() == *length_;
}

}  // namespace tavrel::httpserver
