// Track labels: who each person track of an event is, as the user said.
#pragma once

#include <string_view>

#include "store/store.h"

namespace tavrel::store {

// Deletes the labels naming the person and clears it where recognition
// had named it. A database without the labels table counts as done.
void ForgetPersonLabels(Store& s, std::string_view person_id);
void ForgetPersonLabels(Db& db, std::string_view person_id);

}  // namespace tavrel::store
