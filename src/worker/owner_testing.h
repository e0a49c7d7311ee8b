// Test helper: pairs a hub's data directory with a certificate's key by
// writing it into the pairing row, as the pairing protocol would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "httpserver/tls.h"
#include "store/cameras.h"
#include "store/store.h"
#include "testkit/certs.h"
#include "testkit/process.h"

namespace tavrel::worker {

inline void PairOwner(const std::filesystem::path& data_dir, const testkit::Cert& owner) {
  auto der = testkit::Run({"openssl", "x509", "-in", owner.cert_path, "-outform", "DER"});
  ASSERT_EQ(der.exit_code, 0) << der.err;
  base::Bytes point = httpserver::CertEcPoint(base::Bytes(der.out.begin(), der.out.end()));
  ASSERT_EQ(point.size(), 65u);
  auto s = store::Store::Open(data_dir);
  store::UpdatePairing(*s, [&](store::Pairing& p) {
    p.paired = true;
    p.owner_public_key = point;
    p.owner_name = "Owner's phone";
    p.paired_at = 1'700'000'000;
  });
}

}  // namespace tavrel::worker
