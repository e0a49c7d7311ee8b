#include "tutk/camera_conn.h"

namespace tavrel::tutk {
namespace {

class CameraConn final : public camconn::Conn {
 public:
  explicit CameraConn(std::unique_ptr<tutk::Conn> conn) : conn_(std::move(conn)) {}

  camconn::Command ReadCommand() override { return conn_->ReadCommand(); }
  void WriteCommand(uint32_t id, std::span<const uint8_t> body) override { conn_->WriteCommand(id, body); }
  void SendCommandOnce(uint32_t id, std::span<const uint8_t> body) override { conn_->SendCommandOnce(id, body); }
  camconn::MediaRecord ReadPacket() override {
    Frame f = conn_->ReadPacket();
    camconn::MediaRecord r{std::move(f.header), 0};
    r.header_size = r.bytes.size();
    r.bytes.insert(r.bytes.end(), f.payload.begin(), f.payload.end());
    return r;
  }
  void WritePacket(std::span<const uint8_t> header, std::span<const uint8_t> payload) override {
    conn_->WritePacket(header, payload);
  }
  void SetDeadline(int64_t unix_ms) override { conn_->SetDeadline(unix_ms); }
  void Close() override { conn_->Close(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string Protocol() const override { return std::string(conn_->Protocol()); }
  std::string Version() const override { return conn_->Version(); }

 private:
  const std::unique_ptr<tutk::Conn> conn_;
};

}  // namespace

std::unique_ptr<camconn::Conn> AsCameraConn(std::unique_ptr<Conn> conn) {
  return std::make_unique<CameraConn>(std::move(conn));
}

}  // namespace tavrel::tutk
