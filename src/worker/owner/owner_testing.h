// Test helpers: pairs a hub's data directory with a certificate's key by
// writing it into the pairing row, as the pairing protocol would, or
// stores the setup code a phone pairs with.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "base/ids.h"
#include "httpserver/tls.h"
#include "pairing/labels.h"
#include "srp/srp.h"
#include "store/cameras.h"
#include "store/store.h"
#include "testkit/certs.h"
#include "testkit/process.h"

namespace tavrel::worker {

// The EC point of a certificate's key; empty for other keys.
inline base::Bytes CertPoint(const testkit::Cert& cert) {
  auto der = testkit::Run({"openssl", "x509", "-in", cert.cert_path, "-outform", "DER"});
  if (der.exit_code != 0) return {};
  return httpserver::CertEcPoint(base::Bytes(der.out.begin(), der.out.end()));
}

inline void PairOwner(const std::filesystem::path& data_dir, const testkit::Cert& owner) {
  base::Bytes point = CertPoint(owner);
  ASSERT_EQ(point.size(), 65u);
  auto s = store::Store::Open(data_dir);
  store::UpdatePairing(*s, [&](store::Pairing& p) {
    p.paired = true;
    p.owner_public_key = point;
    p.owner_name = "Owner's phone";
    p.paired_at = 1'700'000'000;
  });
}

// Stores the setup code of a hub not started yet, as a hub installed as a
// service keeps the code it was given before it started.
inline void StoreSetupCode(const std::filesystem::path& data_dir, const std::string& code) {
  auto s = store::Store::Open(data_dir);
  store::UpdatePairing(*s, [&](store::Pairing& p) {
    p.salt = base::RandomBytes(32);
    p.verifier = srp::Group::Default().Verifier(pairing::kSrpUser, code, p.salt);
  });
}

}  // namespace tavrel::worker
