// An object's members kept as text: each key with its value already written
// as compact JSON, so a reply that repeats most of an object from request to
// request writes those members once and only the rest each time.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace tavrel::worker {

// Key and value as json::Dump writes them, in the object's key order.
using MemberTexts = std::vector<std::pair<std::string, std::string>>;

// The members of an object (none for any other value).
MemberTexts MemberTextsOf(const json::Json& object);
// The members of the object made a Json: keys in order, values written as
// their Json would be, with no Json made.
MemberTexts MemberTextsOf(const json::OrderedJson& object);

// Appends json::Dump of the object of `fixed` with each member of the
// object `more` set on it (replacing one of the same key): the same bytes.
void AppendObjectText(std::string& out, const MemberTexts& fixed, const json::Json& more);

}  // namespace tavrel::worker
