#include "live/errors.h"

namespace tavrel::live {
namespace {

// Carries the sentinel while reading as the detail alone, so Wrap builds
// "<sentinel text>: <detail>" and keeps the sentinel.
class Detail : public Error {
 public:
  Detail(const Sentinel& s, const std::string& detail) : Error(s), detail_(detail) {}
  const char* what() const noexcept override { return detail_.c_str(); }

 private:
  std::string detail_;
};

}  // namespace

Error ErrorWithDetail(const Sentinel& sentinel, const std::string& detail) {
  return Wrap(sentinel.text, Detail(sentinel, detail));
}

}  // namespace tavrel::live
