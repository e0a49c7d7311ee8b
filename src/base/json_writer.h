// Compact JSON written straight into a string, for a large reply that would
// otherwise be built as a tree only to be dumped: the same bytes as Dump of
// the tree with the same members, when the caller gives each object's keys
// in the order that tree keeps them (sorted for Json). The writer places the
// commas and colons; it does not check that keys are sorted or containers
// closed. One thread; the string outlives the writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace tavrel::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The key of the object member whose value comes next.
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t n);
  // As a double member of a tree: its shortest text, null when not finite.
  Writer& Double(double x);
  Writer& Bool(bool b);
  Writer& Null();
  // A whole tree, as Dump writes it.
  Writer& Value(const Json& v);
  // A value already written as compact JSON, copied as it is.
  Writer& Raw(std::string_view json);

 private:
  // The comma before a member or item that follows another.
  void Next();
  // A container's opening bracket as a value, and its closing one.
  Writer& Open(char bracket);
  Writer& Close(char bracket);

  std::string& out_;
  bool follows_ = false;  // a member or item came before in the open container
};

}  // namespace tavrel::json
