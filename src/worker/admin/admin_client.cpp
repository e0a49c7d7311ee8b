#include "worker/admin/admin_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/admin_socket.h"

namespace tavrel::worker {
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

Error Channel(std::string_view what) { return Error("admin channel: " + std::string(what)); }

}  // namespace

AdminError::AdminError(int status, std::string code, std::string message)
    : ReplyError(message + " (" + code + ")", "admin", status, code, message) {}

json::Json AdminDo(const std::filesystem::path& data_dir, std::string_view method, std::string_view path,
                   const json::Json& body) {
  int fd = -1;
  try {
    fd = platform::DialAdmin(data_dir, std::chrono::seconds(1));
  } catch (const Error& e) {
    if (e.Is(platform::kErrNoAdmin)) throw Error(kErrNoWorker);
    throw Wrap("admin channel", e);
  }

  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    throw Channel(ec.message());
  }

  http::request<http::string_body> req(http::string_to_verb(std::string(method)), std::string(path), 11);
  // The host word is fixed: the connection already goes to the socket.
  req.set(http::field::host, "tavrel");
  req.keep_alive(false);
  if (!body.is_null()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body.dump();
  }
  req.prepare_payload();

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kAdminReplyLimit);
  boost::system::error_code write_ec, read_ec;
  bool read_done = false;
  http::async_write(socket, req, [&](boost::system::error_code e, size_t) {
    write_ec = e;
    if (e) return;
    http::async_read(socket, buffer, parser, [&](boost::system::error_code e2, size_t) {
      read_ec = e2;
      read_done = true;
    });
  });
  io.run_for(kAdminRequestLimit);
  if (!read_done && !write_ec) throw Channel("no reply within 120 s");
  if (write_ec) throw Channel(write_ec.message());

  const bool have_head = parser.is_header_done();
  const int status = have_head ? static_cast<int>(parser.get().result_int()) : 0;
  if (!have_head) throw Channel(read_ec ? read_ec.message() : "no reply");
  if (status < 300) {
    // A success must arrive whole: half a reply is no result.
    if (read_ec) {
      throw Channel(read_ec == http::error::body_limit ? "reply larger than 4 MiB" : read_ec.message());
    }
    const std::string& text = parser.get().body();
    if (text.empty()) return nullptr;
    try {
      return json::Parse(text);
    } catch (const std::exception& e) {
      throw Wrap("admin channel: reply", e);
    }
  }
  std::string code, message;
  try {
    auto reply = json::Parse(parser.get().body());
    const auto& err = reply.at("error");
    if (err.contains("code") && err["code"].is_string()) code = err["code"].get<std::string>();
    if (err.contains("message") && err["message"].is_string()) message = err["message"].get<std::string>();
  } catch (const std::exception&) {
    // An error reply that is not the error object still carries its status.
  }
  throw AdminError(status, std::move(code), std::move(message));
}

}  // namespace tavrel::worker
