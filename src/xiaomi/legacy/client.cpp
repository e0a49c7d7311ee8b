#include "xiaomi/legacy/client.h"

#include "xiaomi/legacy/decrypt.h"
#include "xiaomi/legacy/errors.h"
#include "xiaomi/legacy/icam.h"
#include "xiaomi/legacy/models.h"

namespace tavrel::xiaomi::legacy {
namespace {

// Asks for the challenge, answers it and waits for the camera's verdict. The
// camera ignores a wrong answer: the read then ends at the dial's deadline.
void IcamLogin(tutk::Conn& conn, std::string_view password) {
  conn.WriteCommand(kIcamCommand, IcamRequest());
  const tutk::Command challenge = conn.ReadCommand();
  conn.WriteCommand(kIcamCommand, IcamAnswer(challenge.body, password));
  conn.ReadCommand();
}

}  // namespace

std::unique_ptr<Client> Client::New(const CameraUrl& url, base::Clock& clock) {
  std::optional<crypto::SecretKey> key;
  if (url.has_sign) key = crypto::CalcSharedKey(url.device_public, url.client_private);
  const Login login = LoginFor(url);
  const bool icam = NeedsIcamLogin(url.model);
  // Refused before any traffic: the challenge needs a 16-byte key, and a
  // signed URL carries no password at all.
  if (icam && url.password.size() < kIcamBlock)
    throw Error::Detailed(kErrIcamLogin, ": the camera password is under 16 bytes");

  auto conn = tutk::Dial(url.host, url.uid, login.user, login.password, clock);
  if (icam) {
    try {
      IcamLogin(*conn, url.password);
    } catch (...) {
      conn->Close();
      throw;
    }
  }
  return std::unique_ptr<Client>(new Client(std::move(conn), std::move(key), url.model, clock));
}

Client::Client(std::unique_ptr<tutk::Conn> conn, std::optional<crypto::SecretKey> key, std::string model,
               base::Clock& clock)
    : conn_(std::move(conn)), key_(std::move(key)), model_(std::move(model)), clock_(clock) {}

Client::~Client() { Close(); }

std::string Client::Version() const { return conn_->Version() + " (" + model_ + ")"; }

tutk::Frame Client::ReadPacket() {
  for (;;) {
    tutk::Frame f = conn_->ReadPacket();
    if (!key_) return f;
    const uint8_t codec = f.header.empty() ? 0 : f.header[0];
    try {
      f.payload = DecryptPayload(model_, codec, f.payload, key_->bytes());
      return f;
    } catch (const Error& e) {
      if (!e.Is(kErrShortFrame)) throw;
    }
  }
}

void Client::WriteCommandJSON(uint32_t id, std::string_view text) {
  conn_->WriteCommand(id, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void Client::StartMedia(std::string_view quality) { SendAll(StartCommands(model_, quality)); }

void Client::StopMedia() { SendAll(StopCommands()); }

void Client::SendAll(const std::vector<tutk::Command>& commands) {
  std::optional<Error> first;
  std::string more;
  for (const tutk::Command& c : commands) {
    try {
      conn_->WriteCommand(c.id, c.body);
    } catch (const Error& e) {
      if (!first) first = e;
      else more += "\n" + std::string(e.what());
    }
  }
  if (!first) return;
  if (more.empty()) throw *first;
  // One line per failure, still testable as the first one's condition.
  const std::string text = first->what();
  if (const Sentinel* s = first->sentinel(); s && text.starts_with(s->text))
    throw Error::Detailed(*s, text.substr(s->text.size()) + more);
  throw Error(text + more);
}

}  // namespace tavrel::xiaomi::legacy
