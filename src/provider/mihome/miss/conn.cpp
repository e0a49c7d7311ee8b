#include "provider/mihome/miss/conn.h"

#include <algorithm>

#include "provider/mihome/miss/cs2/conn.h"
#include "tutk/conn.h"

namespace tavrel::provider::mihome::miss {
namespace {

constexpr size_t kHeaderSize = 32;

// The operations both transports spell the same way.
template <typename T>
class Adapter : public Conn {
 public:
  explicit Adapter(std::unique_ptr<T> conn) : conn_(std::move(conn)) {}
  void WriteCommand(uint32_t id, std::span<const uint8_t> body) override { conn_->WriteCommand(id, body); }
  void SendCommandOnce(uint32_t id, std::span<const uint8_t> body) override { conn_->SendCommandOnce(id, body); }
  Command ReadCommand() override {
    auto c = conn_->ReadCommand();
    return {c.id, std::move(c.body)};
  }
  void WritePacket(std::span<const uint8_t> header, std::span<const uint8_t> payload) override {
    conn_->WritePacket(header, payload);
  }
  void SetDeadline(int64_t unix_ms) override { conn_->SetDeadline(unix_ms); }
  void Close() override { conn_->Close(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string Protocol() const override { return std::string(conn_->Protocol()); }
  std::string Version() const override { return std::string(conn_->Version()); }

 protected:
  std::unique_ptr<T> conn_;
};

class Cs2Adapter final : public Adapter<cs2::Conn> {
 public:
  using Adapter::Adapter;
  MediaRecord ReadPacket() override {
    MediaRecord r{conn_->ReadPacket().bytes, 0};
    r.header_size = std::min(r.bytes.size(), kHeaderSize);
    return r;
  }
};

class TutkAdapter final : public Adapter<tutk::Conn> {
 public:
  using Adapter::Adapter;
  MediaRecord ReadPacket() override {
    tutk::Frame f = conn_->ReadPacket();
    MediaRecord r{std::move(f.header), 0};
    r.header_size = r.bytes.size();
    r.bytes.insert(r.bytes.end(), f.payload.begin(), f.payload.end());
    return r;
  }
};

}  // namespace

std::unique_ptr<Conn> AdaptCs2(std::unique_ptr<cs2::Conn> conn) {
  return std::make_unique<Cs2Adapter>(std::move(conn));
}
std::unique_ptr<Conn> AdaptTutk(std::unique_ptr<tutk::Conn> conn) {
  return std::make_unique<TutkAdapter>(std::move(conn));
}

}  // namespace tavrel::provider::mihome::miss
