// A stand-in for Xiaomi's account service, the Mi Home cloud API (one
// server per region) and the MIoT specification service, on loopback HTTPS
// with certificates of a TestCa. Written from the wire formats: it checks
// the password hash, cookies, captcha and code answers, and the signature
// and RC4 encryption of every cloud call with its own implementation, and
// answers with encrypted replies.
//
// Any thread may configure it and read what it saw; the servers answer on
// their own threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "testkit/test_ca.h"

namespace tavrel::testkit {

// One device of the account, as the device list reports it.
struct FakeMiDevice {
  std::string region = "cn";
  std::string did, name, model, mac, localip;
  bool online = true;
  std::string firmware;
  // miss_get_vendor: 0 answers "no available vendor support".
  int vendor = 4;
  std::string p2p_id = "p2p-id", public_key, sign;
  // devicepass: signed (public key and sign) or with a password.
  bool devicepass_signed = true;
  std::string password;
};

// One cloud API call after its signature checked out, decrypted.
struct FakeMiCall {
  std::string region, path;
  std::string data;  // the decrypted JSON parameters
};

class FakeMiHome {
 public:
  explicit FakeMiHome(const TestCa& ca);
  ~FakeMiHome();
  FakeMiHome(const FakeMiHome&) = delete;
  FakeMiHome& operator=(const FakeMiHome&) = delete;

  std::string AccountBase() const;
  // Region → API base ending in "/app", for cn, de, i2, ru, sg, us.
  std::map<std::string, std::string> ApiBases() const;
  // The specification service's base, ending in "/miot-spec-v2".
  std::string SpecBase() const;

  // The account: user, password, the user id the chain sets.
  void SetAccount(const std::string& user, const std::string& password, const std::string& user_id);
  // The password step asks for a captcha until it is answered with this text.
  void RequireCaptcha(const std::string& answer);
  // After the password, a code to this channel (flag 4 phone, 8 e-mail).
  void RequireCode(int flag, const std::string& code);
  // The code request asks for a captcha first (answered with this text).
  void RequireCaptchaForCode(const std::string& answer);
  // Token sign-ins hand out a new pass token each time.
  void RotateTokens(bool rotate);
  // Token sign-ins are refused (70016).
  void RefuseTokens(bool refuse);
  // The final redirect chain: "ok", "loop", "http", "bad_pragma", "no_tokens".
  void SetChain(const std::string& mode);
  // The pass token the account holds now (rotated or not).
  std::string PassToken() const;
  // Every pass token and session secret ever handed out, as texts (for the
  // test that looks for them in logs and files).
  std::vector<std::string> Secrets() const;

  void AddDevice(const FakeMiDevice& device);
  // Pages: "normal", "repeat" (next_start_did never moves), "endless".
  void SetPaging(const std::string& mode);
  // The region's device list fails (cloud code -1).
  void FailRegion(const std::string& region);
  // The next n cloud calls are answered 401.
  void Unauthorized(int n);
  // /miotspec/prop/get answers.
  void SetProps(const json::Json& result);

  // Spec service: released instances and specification documents by type.
  void SetSpecIndex(const json::Json& instances);
  void SetSpec(const std::string& type, const json::Json& spec);
  void FailSpecIndex(bool fail);
  int SpecRequests() const;

  std::vector<FakeMiCall> Calls() const;
  // Paths the account service was asked, in order ("GET /pass/serviceLogin").
  std::vector<std::string> AccountSteps() const;
  // Signed calls refused for a bad signature, a reused nonce or a bad cookie.
  int BadCalls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::testkit
