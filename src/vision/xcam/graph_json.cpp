#include "vision/xcam/graph_json.h"

#include "base/json.h"
#include "base/log.h"
#include "vision/xcam/json_fields.h"

namespace tavrel::xcam {
namespace {

constexpr const char* kLink = "graph: link";

json::OrderedJson LinkJson(const Link& l) {
  json::OrderedJson o;
  o["from"] = l.from;
  o["to"] = l.to;
  o["labelled"] = l.labelled;
  o["observed"] = DoubleJson(l.observed, kLink, "observed");
  o["chance"] = DoubleJson(l.chance, kLink, "chance");
  o["lo_ms"] = l.lo_ms;
  o["hi_ms"] = l.hi_ms;
  o["exit_ok"] = l.exit_ok;
  o["entry_ok"] = l.entry_ok;
  o["purity"] = DoubleJson(l.purity, kLink, "purity");
  o["valid"] = l.valid;
  return o;
}

Cells CellsOf(FieldReader& r, const char* key) {
  json::Json v = r.Raw(key);
  if (!v.is_array() || v.size() != 9) r.Fail(key, "is not a list of 9 booleans");
  Cells c;
  for (size_t i = 0; i < 9; ++i) {
    if (!v[i].is_boolean()) r.Fail(key, "is not a list of 9 booleans");
    c[i] = v[i].get<bool>();
  }
  return c;
}

double NonNegative(FieldReader& r, const char* key) {
  double d = r.Double(key);
  if (d < 0) r.Fail(key, "is negative");
  return d;
}

Link LinkFromJson(const json::Json& v) {
  FieldReader r(kLink, v);
  Link l;
  l.from = r.Text("from");
  l.to = r.Text("to");
  if (l.from.empty() || l.to.empty() || l.from == l.to) r.Fail("to", "does not name another camera");
  l.labelled = r.Int("labelled");
  if (l.labelled < 0) r.Fail("labelled", "is negative");
  l.observed = NonNegative(r, "observed");
  l.chance = NonNegative(r, "chance");
  l.lo_ms = r.Int("lo_ms");
  l.hi_ms = r.Int("hi_ms");
  if (l.lo_ms < 0 || l.lo_ms > l.hi_ms || l.hi_ms > kHorizonMs) r.Fail("hi_ms", "is not a window within the horizon");
  l.exit_ok = CellsOf(r, "exit_ok");
  l.entry_ok = CellsOf(r, "entry_ok");
  l.purity = r.Double("purity");
  if (l.purity < 0 || l.purity > 1) r.Fail("purity", "is not between 0 and 1");
  l.valid = r.Bool("valid");
  r.Finish();
  return l;
}

}  // namespace

json::OrderedJson GraphJson(const Graph& g) {
  json::OrderedJson o;
  if (g.links.empty()) {
    o["links"] = nullptr;
  } else {
    json::OrderedJson links = json::OrderedJson::array();
    for (const Link& l : g.links) links.push_back(LinkJson(l));
    o["links"] = std::move(links);
  }
  o["horizon_ms"] = g.horizon_ms;
  return o;
}

std::string WriteGraph(const Graph& g) { return json::Dump(GraphJson(g)); }

Graph GraphFromJson(const json::Json& v) {
  FieldReader r("graph", v);
  Graph g;
  json::Json links = r.Raw("links");
  g.horizon_ms = r.Int("horizon_ms");
  r.Finish();
  if (g.horizon_ms != kHorizonMs) r.Fail("horizon_ms", "is not 600000");
  if (links.is_null()) return g;
  if (!links.is_array()) r.Fail("links", "is not a list");
  if (links.size() > kMaxLinks) r.Fail("links", "has too many links");
  for (const auto& l : links) {
    try {
      g.links.push_back(LinkFromJson(l));
    } catch (const Error& e) {
      log::Warn("xcam: stored link dropped", {log::Err(e)});
    }
  }
  return g;
}

Graph ReadGraph(std::string_view text) { return GraphFromJson(ParseRecord("graph", text, kMaxGraphText)); }

}  // namespace tavrel::xcam
