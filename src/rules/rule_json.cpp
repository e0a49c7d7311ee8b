#include "rules/rule_json.h"

#include <algorithm>

#include "base/json.h"

namespace tavrel::rules {
namespace {

using json::DecodeError;
using json::Json;
using json::OrderedJson;

// Each record's fields, listed once for reading and writing. `Always` keys
// are written whatever their value; the others are left out when empty,
// false or 0, and optional ones exactly when absent.
template <class T, class V>
void Fields(T& w, V& v) requires std::is_same_v<std::remove_const_t<T>, Window> {
  v.Always("from", w.from);
  v.Always("to", w.to);
  v("days", w.days);
}

template <class T, class V>
void Fields(T& o, V& v) requires std::is_same_v<std::remove_const_t<T>, Override> {
  v.Always("state", o.state);
  v.Always("until_ms", o.until_ms);
}

template <class T, class V>
void Fields(T& s, V& v) requires std::is_same_v<std::remove_const_t<T>, Schedule> {
  v("from", s.from);
  v("to", s.to);
  v("days", s.days);
  v("windows", s.windows);
  v("rrule", s.rrule);
  v("start", s.start);
  v("end", s.end);
  v("exdates", s.exdates);
  v("override", s.override);
}

template <class T, class V>
void Fields(T& t, V& v) requires std::is_same_v<std::remove_const_t<T>, Trigger> {
  v.Always("kind", t.kind);
  v("person_ids", t.person_ids);
  v("group_ids", t.group_ids);
  v("exclude_group_ids", t.exclude_group_ids);
  v("include_unresolved", t.include_unresolved);
  v("point_ids", t.point_ids);
  v("checkin_kinds", t.checkin_kinds);
  v("methods", t.methods);
  v("before", t.before);
  v("days", t.days);
  v("lock_ids", t.lock_ids);
  v("line", t.line);
  v("direction", t.direction);
  v("seconds", t.seconds);
  v("labels", t.labels);
}

template <class T, class V>
void Fields(T& a, V& v) requires std::is_same_v<std::remove_const_t<T>, Action> {
  v.Always("kind", a.kind);
  v("snapshot", a.snapshot);
  v("name", a.name);
  v("url", a.url);
  v("timeout_seconds", a.timeout_seconds);
  v("headers", a.headers);
  v("body", a.body);
  v("allow_public", a.allow_public);
  v("sound", a.sound);
  v("level", a.level);
  v("recipients", a.recipients);
  v("repeat_seconds", a.repeat_seconds);
  v("until_ack", a.until_ack);
  v("repeat_for_seconds", a.repeat_for_seconds);
  v("state", a.state);
  v("minutes", a.minutes);
  v("zone_id", a.zone_id);
  v("lock_ids", a.lock_ids);
  v("duration_seconds", a.duration_seconds);
  v("mode", a.mode);
  v("text", a.text);
  v("lang", a.lang);
  v("tone", a.tone);
  v("volume", a.volume);
  v("repeat", a.repeat);
  v("output", a.output);
  v("after_minutes", a.after_minutes);
  v("actions", a.actions);
}

template <class T, class V>
void Fields(T& r, V& v) requires std::is_same_v<std::remove_const_t<T>, Rule> {
  v.Always("id", r.id);
  v.Always("name", r.name);
  v.Always("enabled", r.enabled);
  v.Always("trigger", r.trigger);
  v.Always("cameras", r.cameras);
  v.Always("zones", r.zones);
  v.Always("schedule", r.schedule);
  v.Always("cooldown_seconds", r.cooldown_seconds);
  v.Always("actions", r.actions);
  v("speed", r.speed);
  v.Always("last_fired", r.last_fired);
  v.Always("created_at", r.created_at);
}

template <class T, class V>
void Fields(T& in, V& v) requires std::is_same_v<std::remove_const_t<T>, Input> {
  v("name", in.name);
  v("enabled", in.enabled);
  v("trigger", in.trigger);
  v("cameras", in.cameras);
  v("zones", in.zones);
  v("schedule", in.schedule);
  v("cooldown_seconds", in.cooldown_seconds);
  v("actions", in.actions);
  v("speed", in.speed);
}

// ---- writing ----

bool Empty(const std::string& v) { return v.empty(); }
bool Empty(bool v) { return !v; }
bool Empty(int64_t v) { return v == 0; }
template <class T>
bool Empty(const std::vector<T>& v) {
  return v.empty();
}
bool Empty(const std::map<std::string, std::string>& v) { return v.empty(); }

OrderedJson ToJson(const std::string& v) { return v; }
OrderedJson ToJson(bool v) { return v; }
OrderedJson ToJson(int64_t v) { return v; }
// Whole numbers without a fraction ("1", not "1.0"), as JSON writers
// commonly print them.
OrderedJson ToJson(double v) {
  if (v == static_cast<double>(static_cast<int64_t>(v)) && v > -1e15 && v < 1e15) return static_cast<int64_t>(v);
  return v;
}
OrderedJson ToJson(const std::map<std::string, std::string>& v) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [k, val] : v) j[k] = val;  // sorted by name, as a map is
  return j;
}
template <class T, size_t N>
OrderedJson ToJson(const std::array<T, N>& v);
template <class T>
OrderedJson ToJson(const std::vector<T>& v);
template <class T>
OrderedJson ToJson(const std::optional<T>& v);
template <class T>
OrderedJson ToJson(const T& record) requires(!std::is_arithmetic_v<T>);

class Writer {
 public:
  explicit Writer(OrderedJson& out) : out_(out) {}
  template <class T>
  void Always(const char* key, const T& v) {
    out_[key] = ToJson(v);
  }
  template <class T>
  void operator()(const char* key, const T& v) {
    if (!Empty(v)) out_[key] = ToJson(v);
  }
  template <class T>
  void operator()(const char* key, const std::optional<T>& v) {
    if (v) out_[key] = ToJson(*v);
  }

 private:
  OrderedJson& out_;
};

template <class T, size_t N>
OrderedJson ToJson(const std::array<T, N>& v) {
  OrderedJson j = OrderedJson::array();
  for (const auto& e : v) j.push_back(ToJson(e));
  return j;
}
template <class T>
OrderedJson ToJson(const std::vector<T>& v) {
  OrderedJson j = OrderedJson::array();
  for (const auto& e : v) j.push_back(ToJson(e));
  return j;
}
template <class T>
OrderedJson ToJson(const std::optional<T>& v) {
  return v ? ToJson(*v) : OrderedJson(nullptr);
}
template <class T>
OrderedJson ToJson(const T& record) requires(!std::is_arithmetic_v<T>) {
  OrderedJson j = OrderedJson::object();
  Writer w(j);
  Fields(record, w);
  return j;
}

// ---- reading ----

// Escalations nest one level; anything deeper than this is refused before
// it can recurse further.
constexpr int kMaxDepth = 8;

struct ReadMode {
  bool strict;
  int depth;
};

void Read(const Json& j, std::string& out, std::string_view key, ReadMode) { out = json::AsString(j, key); }
void Read(const Json& j, bool& out, std::string_view key, ReadMode) { out = json::AsBool(j, key); }
void Read(const Json& j, int64_t& out, std::string_view key, ReadMode) { out = json::AsInt64(j, key); }
void Read(const Json& j, double& out, std::string_view key, ReadMode) { out = json::AsDouble(j, key); }
void Read(const Json& j, std::map<std::string, std::string>& out, std::string_view key, ReadMode) {
  if (!j.is_object()) throw DecodeError("json: field \"" + std::string(key) + "\" is not an object");
  out.clear();
  for (const auto& [k, v] : j.items()) out[k] = json::AsString(v, key);
}
template <class T, size_t N>
void Read(const Json& j, std::array<T, N>& out, std::string_view key, ReadMode mode) {
  if (!j.is_array() || j.size() != N) {
    throw DecodeError("json: field \"" + std::string(key) + "\" is not a list of " + std::to_string(N));
  }
  for (size_t i = 0; i < N; ++i) Read(j[i], out[i], key, mode);
}
template <class T>
void Read(const Json& j, std::vector<T>& out, std::string_view key, ReadMode mode) {
  if (!j.is_array()) throw DecodeError("json: field \"" + std::string(key) + "\" is not a list");
  out.clear();
  out.reserve(j.size());
  for (const auto& e : j) Read(e, out.emplace_back(), key, mode);
}
template <class T>
void Read(const Json& j, std::optional<T>& out, std::string_view key, ReadMode mode) {
  Read(j, out.emplace(), key, mode);
}
template <class T>
void Read(const Json& j, T& record, std::string_view key, ReadMode mode) requires(!std::is_arithmetic_v<T>);

class Reader {
 public:
  Reader(const Json& obj, ReadMode mode) : obj_(obj), mode_(mode) {}
  template <class T>
  void Always(const char* key, T& v) {
    (*this)(key, v);
  }
  template <class T>
  void operator()(const char* key, T& v) {
    known_.push_back(key);
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return;
    Read(*it, v, key, mode_);
  }
  void Finish() const {
    if (!mode_.strict) return;
    for (const auto& [k, v] : obj_.items()) {
      if (std::find(known_.begin(), known_.end(), k) == known_.end()) {
        throw DecodeError("json: unknown field \"" + k + "\"");
      }
    }
  }

 private:
  const Json& obj_;
  ReadMode mode_;
  std::vector<std::string_view> known_;
};

template <class T>
void Read(const Json& j, T& record, std::string_view key, ReadMode mode) requires(!std::is_arithmetic_v<T>) {
  if (!j.is_object()) throw DecodeError("json: field \"" + std::string(key) + "\" is not an object");
  if (mode.depth >= kMaxDepth) throw DecodeError("json: field \"" + std::string(key) + "\" nests too deeply");
  Reader r(j, {mode.strict, mode.depth + 1});
  Fields(record, r);
  r.Finish();
}

template <class T>
T Decode(std::string_view text, bool strict) {
  Json doc = json::Parse(text);
  if (!doc.is_object()) throw DecodeError("json: not an object");
  T out{};
  Reader r(doc, {strict, 0});
  Fields(out, r);
  r.Finish();
  return out;
}

}  // namespace

std::string Marshal(const Rule& rule) { return json::Dump(ToJson(rule)); }

Rule Unmarshal(std::string_view text) { return Decode<Rule>(text, false); }

Input ParseInput(std::string_view text) { return Decode<Input>(text, true); }

OrderedJson ActionsToJson(const std::vector<Action>& actions) { return ToJson(actions); }

std::vector<Action> ActionsFromJson(const Json& list, bool strict) {
  std::vector<Action> out;
  if (list.is_null()) return out;
  Read(list, out, "actions", {strict, 0});
  return out;
}

OrderedJson ScheduleToJson(const Schedule& schedule) { return ToJson(schedule); }

Schedule ScheduleFromJson(const Json& object, bool strict) {
  Schedule out;
  Read(object, out, "schedule", {strict, 0});
  return out;
}

}  // namespace tavrel::rules
