// One Xiaomi account session: the account service's sign-in steps
// (password, captcha, e-mail or phone code, saved pass token) and the
// signed, RC4-encrypted calls to the Mi Home cloud API that the session's
// secret allows.
//
// Threading: the sign-in steps change the Cloud and must not run at the
// same time as each other or as Request (the Mi Home client holds its lock
// around them). Once signed in, Request only reads, so several calls may
// run together from any threads.
//
// Secrets: the password lives only in the pending sign-in and is wiped as
// soon as no step can need it again, and when the Cloud goes; it travels
// only to the password step, as its MD5 hash. Error texts never hold the
// password, the pass token, the session secret (ssecurity), a service token
// or a nonce; this package writes no log.
//
// Errors: httpclient::TransportError unchanged when an exchange fails on
// the network (callers tell it apart from refusals); LoginError when the
// user must answer; tavrel::Error "xiaomi: ..." for refusals and malformed
// answers; "wrong login step" for an answer nobody asked for.
#pragma once

#include <chrono>
#include <map>
#include <span>
#include <stop_token>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace tavrel::httpclient {
struct Reply;
}

namespace tavrel::xiaomi {

inline constexpr Sentinel kErrWrongLoginStep{"wrong login step"};

// Where the account service is and how to reach it.
struct AccountOptions {
  // Scheme and host of the Xiaomi account service.
  std::string account_base = "https://account.xiaomi.com";
  // The service id asked for at sign-in.
  std::string sid = "xiaomiio";
  // Bound of every exchange.
  std::chrono::milliseconds timeout{15'000};
  // Extra trust anchors (a PEM file) for https; empty: the system's only.
  std::string ca_file;
};

// The account service wants an answer from the user: the captcha picture
// (then LoginWithCaptcha), or a code it sent to the masked e-mail address
// or phone number (then LoginWithVerify). Its text is empty.
class LoginError : public Error {
 public:
  LoginError(base::Bytes captcha, std::string verify_phone, std::string verify_email);
  const base::Bytes& captcha() const { return captcha_; }
  const std::string& verify_phone() const { return verify_phone_; }
  const std::string& verify_email() const { return verify_email_; }

 private:
  base::Bytes captcha_;
  std::string verify_phone_, verify_email_;
};

// A cloud API answer whose status is not 200; the text is the status line
// ("401 Unauthorized").
class StatusError : public Error {
 public:
  StatusError(int status, const std::string& status_line) : Error(status_line, "xiaomi.StatusError"), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Replies of the account service and of the cloud API are cut here.
inline constexpr size_t kMaxReply = 1 << 20;
// Redirects of the final sign-in step followed by hand, at most.
inline constexpr int kMaxRedirects = 10;

class Cloud {
 public:
  explicit Cloud(AccountOptions options);
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // The password step. Returns signed in, or throws LoginError.
  void Login(const std::string& user, const std::string& password);
  // The text read from the captcha picture; repeats the step that asked.
  void LoginWithCaptcha(const std::string& text);
  // The code sent by e-mail or SMS.
  void LoginWithVerify(const std::string& code);
  // Signs in with a saved pass token; the account service may hand out a
  // new one (pass_token() then differs), or none (empty).
  void LoginWithToken(const std::string& user_id, const std::string& pass_token);

  // One signed call: POST base + path with data (JSON of the call's
  // parameters); returns the reply's `result` as JSON text. A status other
  // than 200 throws its status line ("401 Unauthorized": the session was
  // refused); a cloud code other than 0 throws "xiaomi: <message>".
  std::string Request(const std::string& api_base, const std::string& path, const std::string& data,
                      std::stop_token stop = {}) const;

  const std::string& user_id() const { return user_id_; }
  const std::string& pass_token() const { return pass_token_; }
  // Whether the session can sign calls.
  bool signed_in() const { return !ssecurity_.empty() && !cookies_.empty(); }

 private:
  httpclient::Reply Send(const std::string& method, const std::string& url, const std::string& cookie,
                         const std::map<std::string, std::string>* form, size_t max_reply) const;
  json::Json Step(const std::string& method, const std::string& url, const std::string& cookie,
                  const std::map<std::string, std::string>* form) const;
  void PasswordStep();
  void Captcha(const std::string& url);
  void AuthStart(const std::string& notification_url);
  void SendTicket();
  void FinishAuth(const std::string& location);
  std::string Channel() const;
  std::string Auth(const std::string& key) const;
  void EndAuth();

  AccountOptions options_;
  std::map<std::string, std::string> auth_;  // the sign-in in progress
  base::Bytes ssecurity_;
  std::string user_id_, pass_token_, cookies_;
};

// The `result` (JSON text) of a cloud reply body: base64 of the RC4
// encryption of {code, message, result}. Throws "xiaomi: <message>" for a
// code other than 0, tavrel::Error or json::DecodeError for anything
// malformed. A parser of outside bytes.
std::string DecodeCloudReply(std::string_view body, std::span<const uint8_t> signed_nonce);

}  // namespace tavrel::xiaomi
