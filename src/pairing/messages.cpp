#include "pairing/messages.h"

namespace tavrel::pairing {
namespace {

using json::OrderedJson;

void PutBytes(OrderedJson& j, const char* key, const Bytes& value) {
  j[key] = base::Base64UrlEncode(value);
}

// Reads the members of one message; every member must be read before
// Finish, which refuses the rest.
class Reader {
 public:
  explicit Reader(std::string_view text) : r_(json::Parse(text)) {}
  Bytes GetBytes(std::string_view key) {
    auto v = r_.Raw(key);
    return v ? BytesFromJson(*v) : Bytes{};
  }
  std::string Text(std::string_view key) { return r_.Optional<std::string>(key).value_or(""); }
  int64_t Int(std::string_view key) { return r_.Optional<int64_t>(key).value_or(0); }
  void Finish() const { r_.Finish(); }

 private:
  json::ObjectReader r_;
};

}  // namespace

Bytes BytesFromJson(const json::Json& value) {
  if (value.is_null()) return {};
  auto decoded = base::Base64UrlDecode(json::AsString(value, "bytes"));
  if (!decoded) throw Error(kNotBase64Url);
  return std::move(*decoded);
}

std::string StartResponse::ToJson() const {
  OrderedJson j;
  PutBytes(j, "session", session);
  PutBytes(j, "salt", salt);
  PutBytes(j, "B", b);
  j["attempts_left"] = attempts_left;
  return json::Dump(j);
}

StartResponse StartResponse::Parse(std::string_view text) {
  Reader r(text);
  StartResponse m{r.GetBytes("session"), r.GetBytes("salt"), r.GetBytes("B"), r.Int("attempts_left")};
  r.Finish();
  return m;
}

std::string VerifyRequest::ToJson() const {
  OrderedJson j;
  PutBytes(j, "session", session);
  PutBytes(j, "A", a);
  PutBytes(j, "M1", m1);
  return json::Dump(j);
}

VerifyRequest VerifyRequest::Parse(std::string_view text) {
  Reader r(text);
  VerifyRequest m{r.GetBytes("session"), r.GetBytes("A"), r.GetBytes("M1")};
  r.Finish();
  return m;
}

std::string VerifyResponse::ToJson() const {
  OrderedJson j;
  PutBytes(j, "M2", m2);
  return json::Dump(j);
}

VerifyResponse VerifyResponse::Parse(std::string_view text) {
  Reader r(text);
  VerifyResponse m{r.GetBytes("M2")};
  r.Finish();
  return m;
}

std::string Box::ToJson() const {
  OrderedJson j;
  if (!session.empty()) PutBytes(j, "session", session);
  PutBytes(j, "box", box);
  return json::Dump(j);
}

Box Box::Parse(std::string_view text) {
  Reader r(text);
  Box m{r.GetBytes("session"), r.GetBytes("box")};
  r.Finish();
  return m;
}

std::string AppHello::ToJson() const {
  OrderedJson j;
  PutBytes(j, "owner_public_key", owner_public_key);
  PutBytes(j, "owner_cert", owner_cert);
  j["device_name"] = device_name;
  PutBytes(j, "tls_seen", tls_seen);
  if (!owner_account_key.empty()) PutBytes(j, "owner_account_key", owner_account_key);
  if (!account_id.empty()) j["account_id"] = account_id;
  return json::Dump(j);
}

AppHello AppHello::Parse(std::string_view text) {
  Reader r(text);
  AppHello m;
  m.owner_public_key = r.GetBytes("owner_public_key");
  m.owner_cert = r.GetBytes("owner_cert");
  m.device_name = r.Text("device_name");
  m.tls_seen = r.GetBytes("tls_seen");
  m.owner_account_key = r.GetBytes("owner_account_key");
  m.account_id = r.Text("account_id");
  r.Finish();
  return m;
}

std::string WorkerHello::ToJson() const {
  OrderedJson j;
  j["worker_id"] = worker_id;
  PutBytes(j, "worker_public_key", worker_public_key);
  PutBytes(j, "worker_tls_cert", worker_tls_cert);
  j["name"] = name;
  j["api_port"] = api_port;
  return json::Dump(j);
}

WorkerHello WorkerHello::Parse(std::string_view text) {
  Reader r(text);
  WorkerHello m;
  m.worker_id = r.Text("worker_id");
  m.worker_public_key = r.GetBytes("worker_public_key");
  m.worker_tls_cert = r.GetBytes("worker_tls_cert");
  m.name = r.Text("name");
  m.api_port = r.Int("api_port");
  r.Finish();
  return m;
}

}  // namespace tavrel::pairing
