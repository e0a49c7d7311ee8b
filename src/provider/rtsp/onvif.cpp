#include "provider/rtsp/onvif.h"

#include <openssl/sha.h>

#include <boost/url.hpp>
#include <ctime>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/xml.h"
#include "httpclient/request.h"
#include "provider/rtsp/text.h"
#include "provider/rtsp/xml.h"

namespace tavrel::provider::rtsp {
namespace {

constexpr std::string_view kEnvelopeStart =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope")"
    R"( xmlns:tt="http://www.onvif.org/ver10/schema")"
    R"( xmlns:tds="http://www.onvif.org/ver10/device/wsdl")"
    R"( xmlns:trt="http://www.onvif.org/ver10/media/wsdl">)";

std::string SecurityHeader(const std::string& user, const std::string& password) {
  const base::Bytes nonce = base::RandomBytes(16);
  char created[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const std::string raw_nonce(nonce.begin(), nonce.end());
  return std::string(R"(<s:Header><Security s:mustUnderstand="1" )"
                     R"(xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd">)"
                     "<UsernameToken><Username>") +
         base::EscapeXmlText(user) +
         R"(</Username><Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">)" +
         PasswordDigest(raw_nonce, created, password) +
         R"(</Password><Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary">)" +
         base::Base64Encode(nonce) +
         R"(</Nonce><Created xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">)" +
         created + "</Created></UsernameToken></Security></s:Header>";
}

bool AuthFault(std::string_view body) {
  const std::string b = Lower(body);
  if (b.find("fault") == std::string::npos) return false;
  for (const char* w : {"notauthorized", "not authorized", "failedauthentication", "sender not authorized"})
    if (b.find(w) != std::string::npos) return true;
  return false;
}

std::string HostPortOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) throw Error("onvif: bad device URL");
  return std::string(u->encoded_host_and_port());
}

}  // namespace

std::string PasswordDigest(const std::string& nonce, const std::string& created, const std::string& password) {
  const std::string data = nonce + created + password;
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return base::Base64Encode({md, sizeof md});
}

std::string OnvifCall(const Deadline& d, const std::string& service_url, const std::string& user,
                      const std::string& password, const std::string& body) {
  const auto left = d.Left(kOnvifCallTimeout);
  if (left.count() == 0) throw Error("onvif: deadline passed");
  std::string envelope(kEnvelopeStart);
  if (!user.empty() || !password.empty()) envelope += SecurityHeader(user, password);
  envelope += "<s:Body>" + body + "</s:Body></s:Envelope>";

  httpclient::Request req;
  req.method = "POST";
  req.url = service_url;
  req.headers = {"Content-Type: application/soap+xml; charset=utf-8"};
  req.body = std::move(envelope);
  req.operation = "onvif";
  req.timeout = left;
  req.stop = d.stop();
  req.max_reply = kMaxOnvifReply;
  req.protocols = httpclient::Protocols::kHttp;
  req.use_proxy = false;  // the camera is on the home network
  httpclient::Reply reply = httpclient::Send(req);
  if (reply.capped) throw Error("onvif: reply over 1 MiB");
  if (reply.status == 401 || reply.status == 403 || AuthFault(reply.body)) throw Error(kErrOnvifAuth);
  if (reply.status != 200) throw Error("onvif: HTTP " + std::to_string(reply.status));
  return std::move(reply.body);
}

std::string OnvifMediaUrl(const Deadline& d, const std::string& device_url, const std::string& user,
                          const std::string& password) {
  pugi::xml_document doc;
  ParseXml(doc, OnvifCall(d, device_url, user, password,
                          "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>"));
  std::string path = "/onvif/media_service";
  if (pugi::xml_node media = FindFirst(doc, "Media")) {
    const std::string xaddr = Text(FindFirst(media, "XAddr"));
    if (xaddr.starts_with("/")) {
      path = xaddr;
    } else if (auto u = boost::urls::parse_uri(xaddr); u && !u->encoded_path().empty()) {
      path = std::string(u->encoded_path());
    }
  }
  // The host always comes from the device URL, never from the reply.
  return "http://" + HostPortOf(device_url) + path;
}

std::vector<std::string> OnvifProfileTokens(const Deadline& d, const std::string& media_url, const std::string& user,
                                            const std::string& password) {
  pugi::xml_document doc;
  ParseXml(doc, OnvifCall(d, media_url, user, password, "<trt:GetProfiles/>"));
  std::vector<std::string> tokens;
  ForEachElement(doc, "Profiles", [&](const pugi::xml_node& n) {
    if (tokens.size() < 8) tokens.emplace_back(n.attribute("token").value());
  });
  return tokens;
}

std::string OnvifStreamUri(const Deadline& d, const std::string& media_url, const std::string& user,
                           const std::string& password, const std::string& token) {
  pugi::xml_document doc;
  ParseXml(
      doc,
      OnvifCall(d, media_url, user, password,
                "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP"
                "</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
                    base::EscapeXmlText(token) + "</trt:ProfileToken></trt:GetStreamUri>"));
  return Text(FindFirst(doc, "Uri"));
}

OnvifDevice GetOnvifDevice(const Deadline& d, const std::string& device_url, const std::string& user,
                           const std::string& password) {
  OnvifDevice dev;
  const std::string media_url = OnvifMediaUrl(d, device_url, user, password);
  try {
    pugi::xml_document doc;
  ParseXml(doc, OnvifCall(d, device_url, user, password, "<tds:GetDeviceInformation/>"));
    dev.manufacturer = Text(FindFirst(doc, "Manufacturer"));
    dev.model = Text(FindFirst(doc, "Model"));
  } catch (const Error& e) {
    if (e.Is(kErrOnvifAuth)) throw;  // other failures only leave the names empty
  }
  const std::vector<std::string> tokens = OnvifProfileTokens(d, media_url, user, password);
  for (size_t i = 0; i < tokens.size() && i < 2; ++i) {
    try {
      std::string uri = OnvifStreamUri(d, media_url, user, password, tokens[i]);
      if (!uri.empty()) dev.uris.push_back(std::move(uri));
    } catch (const Error& e) {
      if (e.Is(kErrOnvifAuth)) throw;
    }
  }
  if (dev.uris.empty()) throw Error("onvif: no stream");
  return dev;
}

}  // namespace tavrel::provider::rtsp
