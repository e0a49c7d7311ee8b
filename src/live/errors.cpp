#include "live/errors.h"

namespace tavrel::live {

Error ErrorWithDetail(const Sentinel& sentinel, const std::string& detail) { return Error::Detailed(sentinel, ": " + detail); }

}  // namespace tavrel::live
