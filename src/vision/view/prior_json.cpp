#include "vision/view/prior_json.h"

#include <cmath>

#include "base/json.h"

namespace tavrel::view {
namespace {

[[noreturn]] void Bad(const std::string& why) { throw Error("view: prior: " + why); }

float Weight(const json::Json& v, const std::string& what) {
  if (!v.is_number()) Bad(what + " is not a number");
  const double d = v.get<double>();
  // Bins and the weight never leave [0, 60] (Add scales down at 60).
  if (!(d >= 0 && d <= kMaxWeight)) Bad(what + " is outside 0 to 60");
  return float(d);
}

Cell CellFromJson(json::Json v, size_t i) {
  const std::string at = "cell " + std::to_string(i);
  if (!v.is_object()) Bad(at + " is not an object");
  json::ObjectReader r(std::move(v));
  Cell c;
  const json::Json h = r.Raw("h").value_or(json::Json());
  if (!h.is_array() || h.size() != kBins) Bad(at + ": \"h\" does not hold 18 numbers");
  for (size_t j = 0; j < kBins; ++j) c.h[j] = Weight(h[j], at + " bin " + std::to_string(j));
  c.n = Weight(r.Raw("n").value_or(json::Json()), at + " \"n\"");
  c.at_ms = r.Required<int64_t>("at_ms");
  if (c.at_ms < 0 || c.at_ms > kMaxAtMs) Bad(at + ": \"at_ms\" is not a sane time");
  r.Finish();
  return c;
}

}  // namespace

std::string WritePrior(const Prior& p) {
  json::OrderedJson cells = json::OrderedJson::array();
  for (const Cell& c : p.cells) {
    json::OrderedJson h = json::OrderedJson::array();
    for (float b : c.h) {
      if (!std::isfinite(b)) Bad("a bin is not finite");
      h.push_back(json::Float32(b));
    }
    if (!std::isfinite(c.n)) Bad("a weight is not finite");
    cells.push_back({{"h", std::move(h)}, {"n", json::Float32(c.n)}, {"at_ms", c.at_ms}});
  }
  return json::Dump(json::OrderedJson{{"cells", std::move(cells)}});
}

Prior ReadPrior(std::string_view text) {
  if (text.size() > kMaxPriorText) Bad("too long");
  try {
    json::Json v = json::Parse(text);
    if (!v.is_object()) Bad("not an object");
    json::ObjectReader r(std::move(v));
    std::vector<json::Json> cells = r.Items("cells");
    if (cells.size() != kCells) Bad("does not hold 12 cells");
    r.Finish();
    Prior p;
    for (size_t i = 0; i < kCells; ++i) p.cells[i] = CellFromJson(std::move(cells[i]), i);
    return p;
  } catch (const json::DecodeError& e) {
    Bad(e.what());
  }
}

}  // namespace tavrel::view
