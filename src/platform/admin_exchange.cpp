#include "platform/admin_exchange.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/admin_socket.h"

namespace tavrel::platform {
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

Error Failed(std::string_view why) { return Error::Detailed(kErrAdminExchange, std::string(": ") + std::string(why)); }

}  // namespace

AdminReply AdminExchange(const std::filesystem::path& data_dir, std::string_view method, std::string_view target,
                         const std::optional<std::string>& json_body) {
  const auto started = std::chrono::steady_clock::now();
  const int fd = DialAdmin(data_dir, kAdminDialLimit);

  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    throw Failed(ec.message());
  }

  const http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) throw Failed("unknown method " + std::string(method));
  http::request<http::string_body> req(verb, std::string(target), 11);
  // The host word is fixed: the connection already goes to the socket.
  req.set(http::field::host, "tavrel");
  req.keep_alive(false);
  if (json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *json_body;
  }
  req.prepare_payload();

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // One byte past the limit tells a body that ends exactly there from
  // a longer one.
  parser.body_limit(kAdminReplyLimit + 1);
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
  io.run_for(kAdminRequestLimit -
             std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started));
  if (write_ec) throw Failed(write_ec.message());
  if (!read_done) throw Failed("no reply within 120 s");
  if (!parser.is_header_done()) throw Failed(read_ec ? read_ec.message() : "no reply");

  AdminReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = std::move(parser.get().body());
  reply.too_large = read_ec == http::error::body_limit || reply.body.size() > kAdminReplyLimit;
  reply.cut = static_cast<bool>(read_ec) || reply.too_large;
  if (reply.body.size() > kAdminReplyLimit) reply.body.resize(kAdminReplyLimit);
  return reply;
}

}  // namespace tavrel::platform
