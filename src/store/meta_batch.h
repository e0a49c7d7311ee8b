// Several meta keys written together: all or none.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

// Inserts or replaces each pair in one transaction; on failure nothing
// changes and the error is thrown.
void SetMetaValues(Store& s, const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace tavrel::store
