// A look's list of values (its deep or colour vector) whose copies share
// one buffer: a look goes from the pipeline through the event engine to
// the look service and the resolver, each keeping its own copy of the
// track, without its values being copied on the way. A change made
// through one copy first gives that copy a buffer of its own, so no other
// copy ever sees it. Reads are those of a const std::vector<float>.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

namespace tavrel::xcam {

class Floats {
 public:
  using value_type = float;
  using size_type = size_t;
  using iterator = const float*;
  using const_iterator = const float*;

  Floats() = default;
  Floats(std::vector<float> v);  // NOLINT(google-explicit-constructor): a vector's values, taken over
  Floats(std::initializer_list<float> values) : Floats(std::vector<float>(values)) {}

  const std::vector<float>& vec() const { return p_ ? *p_ : kNone; }
  operator const std::vector<float>&() const { return vec(); }  // NOLINT(google-explicit-constructor)
  size_t size() const { return vec().size(); }
  bool empty() const { return vec().empty(); }
  const float* data() const { return vec().data(); }
  const float* begin() const { return data(); }
  const float* end() const { return data() + size(); }
  float operator[](size_t i) const { return vec()[i]; }

  // The values to change, in a buffer of this copy's own. The reference
  // holds until this list is copied, assigned or changed again.
  std::vector<float>& Edit();
  void clear() { p_.reset(); }
  void resize(size_t n) { Edit().resize(n); }
  void push_back(float v) { Edit().push_back(v); }
  void assign(size_t n, float v) { Edit().assign(n, v); }

  // Whether both read one buffer, and so hold the same values.
  bool Shares(const Floats& other) const { return p_ == other.p_; }
  friend bool operator==(const Floats& a, const Floats& b) { return a.Shares(b) || a.vec() == b.vec(); }

 private:
  static const std::vector<float> kNone;
  std::shared_ptr<std::vector<float>> p_;
};

}  // namespace tavrel::xcam
