#include "vision/models/wire.h"

#include <fmt/format.h>

#include "base/error.h"

namespace tavrel::vision::models {
namespace {

bool ReadVarint(std::string_view buf, size_t& pos, uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= buf.size()) return false;
    const auto byte = static_cast<uint8_t>(buf[pos++]);
    if (i == 9 && byte > 1) return false;  // more than 64 bits
    v |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads fields until the end or the first malformed one; returns that one's
// error text, or "".
std::string Parse(std::string_view buf, Msg& msg) {
  size_t pos = 0;
  while (pos < buf.size()) {
    uint64_t key = 0;
    if (!ReadVarint(buf, pos, key)) return "fp16: bad protobuf key";
    Field f;
    f.num = static_cast<int64_t>(key >> 3);
    f.wt = static_cast<int>(key & 7);
    switch (f.wt) {
      case 0:
        if (!ReadVarint(buf, pos, f.v)) return "fp16: bad varint";
        break;
      case 1:
        if (buf.size() - pos < 8) return "fp16: short fixed64";
        f.b = buf.substr(pos, 8);
        pos += 8;
        break;
      case 2: {
        uint64_t len = 0;
        if (!ReadVarint(buf, pos, len) || len > buf.size() - pos) return "fp16: bad length";
        f.b = buf.substr(pos, len);
        pos += len;
        break;
      }
      case 5:
        if (buf.size() - pos < 4) return "fp16: short fixed32";
        f.b = buf.substr(pos, 4);
        pos += 4;
        break;
      default:
        return fmt::format("fp16: wire type {}", f.wt);
    }
    msg.f.push_back(f);
  }
  return "";
}

}  // namespace

Field Field::Bytes(int64_t num, std::string bytes) {
  auto keep = std::make_shared<const std::string>(std::move(bytes));
  return Field{num, 2, 0, *keep, keep};
}

int Msg::Index(int64_t num) const {
  for (size_t i = 0; i < f.size(); ++i)
    if (f[i].num == num) return static_cast<int>(i);
  return -1;
}

std::string Msg::Encode() const {
  std::string out;
  for (const Field& field : f) AppendField(out, field);
  return out;
}

void Msg::Set(Field field) {
  for (auto& existing : f) {
    if (existing.num == field.num) {
      existing = std::move(field);
      return;
    }
  }
  for (auto it = f.begin(); it != f.end(); ++it) {
    if (it->num > field.num) {
      f.insert(it, std::move(field));
      return;
    }
  }
  f.push_back(std::move(field));
}

std::string_view Msg::Text(int64_t num) const {
  const int i = Index(num);
  return i < 0 ? std::string_view() : f[i].b;
}

Msg ParseMsg(std::string_view buf) {
  Msg msg;
  if (std::string err = Parse(buf, msg); !err.empty()) throw Error(err, "fp16");
  return msg;
}

Msg ParsePartial(std::string_view buf) {
  Msg msg;
  Parse(buf, msg);
  return msg;
}

void AppendField(std::string& out, const Field& field) {
  AppendVarint(out, (static_cast<uint64_t>(field.num) << 3) | static_cast<uint64_t>(field.wt));
  if (field.wt == 0) {
    AppendVarint(out, field.v);
    return;
  }
  if (field.wt == 2) AppendVarint(out, field.b.size());
  out.append(field.b);
}

Field MsgField(int64_t num, const Msg& msg) { return Field::Bytes(num, msg.Encode()); }

}  // namespace tavrel::vision::models
