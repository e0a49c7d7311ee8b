// The matching snapshot: an immutable view of what identity decisions need,
// cached by the store and rebuilt after a write that changes matching. Its
// content (people, prototypes, thresholds, body samples) comes with samples
// and prototypes; until then a snapshot holds nothing.
#pragma once

namespace tavrel::gallery {

struct Index {};

}  // namespace tavrel::gallery
