// The Prometheus text exposition format (version 0.0.4) as GET /v1/metrics
// writes it: HELP and TYPE once per family, escaped label values, numbers in
// the shortest form that reads back as the same double.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vision/runtime/stats.h"

namespace tavrel::worker {

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

class PromWriter {
 public:
  // The HELP and TYPE lines of a family, once; later calls write nothing.
  void Head(std::string_view name, std::string_view type, std::string_view help);
  void Value(std::string_view name, const Labels& labels, double v);
  // Quantiles 0.5, 0.95 and 1 (seconds), then _sum (seconds) and _count.
  void Summary(std::string_view name, const Labels& labels, const vision::runtime::Stats& s);

  const std::string& Text() const { return b_; }

 private:
  std::string b_;
  std::set<std::string, std::less<>> seen_;
};

// Plain decimal for decimal exponents -4 to 5, else scientific with a sign
// and at least two exponent digits: 100000, 0.0001, 1e+06, 1.234567e+06.
std::string PromNumber(double v);

// A label value with backslash, newline and double quote escaped.
std::string PromEscape(std::string_view v);

}  // namespace tavrel::worker
