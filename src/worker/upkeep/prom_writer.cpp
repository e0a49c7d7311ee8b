#include "worker/upkeep/prom_writer.h"

#include <charconv>
#include <cmath>

namespace tavrel::worker {

std::string PromNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, r.ptr - buf);
  std::string_view exp_text = sci.substr(sci.find('e') + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < -4 || exp > 5) return std::string(sci);
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr - buf);
}

std::string PromEscape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      default: out += c;
    }
  }
  return out;
}

void PromWriter::Head(std::string_view name, std::string_view type, std::string_view help) {
  if (!seen_.emplace(name).second) return;
  b_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  b_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void PromWriter::Value(std::string_view name, const Labels& labels, double v) {
  b_.append(name);
  if (!labels.empty()) {
    b_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) b_ += ',';
      b_.append(labels[i].first).append("=\"").append(PromEscape(labels[i].second)).append("\"");
    }
    b_ += '}';
  }
  b_.append(" ").append(PromNumber(v)).append("\n");
}

void PromWriter::Summary(std::string_view name, const Labels& labels, const vision::runtime::Stats& s) {
  auto seconds = [](vision::runtime::Nanos d) { return static_cast<double>(d.count()) / 1e9; };
  const std::pair<std::string_view, vision::runtime::Nanos> quantiles[] = {{"0.5", s.p50}, {"0.95", s.p95}, {"1", s.max}};
  for (const auto& [q, d] : quantiles) {
    Labels with = labels;
    with.emplace_back("quantile", q);
    Value(name, with, seconds(d));
  }
  Value(std::string(name) + "_sum", labels, seconds(s.total));
  Value(std::string(name) + "_count", labels, static_cast<double>(s.calls));
}

}  // namespace tavrel::worker
