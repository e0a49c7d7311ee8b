// A minimal reader and writer of the protobuf wire format, for ONNX files.
//
// A message is an ordered list of raw fields; unknown and repeated fields
// are kept as read, so a message written back holds exactly what was read
// (varints in their minimal form). Payloads read from a buffer are views
// into it: the buffer must outlive the fields. Fields made here own their
// bytes. Errors are tavrel::Error with "fp16: ..." texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::vision::models {

struct Field {
  int64_t num = 0;
  int wt = 0;              // wire type: 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  uint64_t v = 0;          // the value of a varint field
  std::string_view b;      // the payload of other wire types
  std::shared_ptr<const std::string> owned;  // keeps b alive when b is not a view into the input

  static Field Varint(int64_t num, uint64_t v) { return Field{num, 0, v, {}, nullptr}; }
  // A length-delimited field that owns its bytes.
  static Field Bytes(int64_t num, std::string bytes);
};

struct Msg {
  std::vector<Field> f;

  // Position of the first field numbered num, or -1.
  int Index(int64_t num) const;
  // Every field through AppendField, in order.
  std::string Encode() const;
  // Replaces the first field numbered like `field`; without one, inserts it
  // before the first field with a greater number, or at the end.
  void Set(Field field);
  // The payload of the first field numbered num ("" when none).
  std::string_view Text(int64_t num) const;
};

// Splits a whole buffer into fields. Throws on the first malformed field.
Msg ParseMsg(std::string_view buf);
// The fields read before the first malformed one, for reading only.
Msg ParsePartial(std::string_view buf);
// The fields would point into a temporary.
Msg ParseMsg(std::string&&) = delete;
Msg ParsePartial(std::string&&) = delete;

// Appends one field: key, then the varint, or the length and the bytes, or
// the stored fixed bytes.
void AppendField(std::string& out, const Field& field);

// A length-delimited field holding the encoding of a nested message.
Field MsgField(int64_t num, const Msg& msg);

}  // namespace tavrel::vision::models
