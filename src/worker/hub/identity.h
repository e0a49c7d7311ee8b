// Who the hub is and who may speak to it: the machine identity (worker id
// and key), the TLS certificate both listeners present, the hub's display
// name, the owner's keys and what share grant views read. These change
// together: pairing, an owner reset and a share all turn on the same keys.
// The worker makes it right after the store and before every service that
// checks a caller; it outlives them all.
//
// Threads: any. The owner keys are published atomically (ownerkey.h); the
// rest is fixed at construction. No lock is held while the store is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/encoding.h"
#include "httpserver/handler.h"
#include "httpserver/tls.h"
#include "store/store.h"
#include "worker/owner/ownerkey.h"
#include "worker/shares/grantview.h"

namespace tavrel::cloud {
class Identity;
}

namespace tavrel::worker {

class HubIdentity {
 public:
  // Loads or creates the machine key beside the store (its place follows
  // the data directory, not the launcher's environment), loads or creates
  // the certificate and publishes the paired owner's keys. time_zone names
  // the zone of share windows ("" for the local one). Throws the identity's
  // or the store's error.
  HubIdentity(store::Store& store, base::Clock& clock, const std::filesystem::path& data_dir,
              const std::string& time_zone);
  ~HubIdentity();
  HubIdentity(const HubIdentity&) = delete;
  HubIdentity& operator=(const HubIdentity&) = delete;

  const std::shared_ptr<const cloud::Identity>& Machine() const { return machine_; }
  const std::string& WorkerId() const;
  const store::TlsCertificate& Certificate() const { return cert_; }
  // SHA-256 of the leaf certificate's DER.
  const base::Bytes& CertificateHash() const { return cert_hash_; }
  OwnerKeys& owner_keys() { return owner_keys_; }
  const OwnerKeys& owner_keys() const { return owner_keys_; }
  // What share grant views read: the store, the share windows' zone, the clock.
  const ViewerContext& viewers() const { return viewers_; }

  bool Paired() const { return owner_keys_.Device() != nullptr; }
  // The store's "name", else the host name without one trailing ".local"
  // (when longer than five characters), else "Mini PC".
  std::string Name() const;
  // The API listener's client check at the handshake: an owner credential
  // or a usable share grant for the key passes while paired; nothing
  // passes while unpaired. Throws nothing.
  bool VerifyClient(const httpserver::ClientCertificate& cert) const;
  // The API listener's check of every request (localviewer.h's
  // ClassifyLocal): a key that lost its standing since the handshake ends
  // here.
  bool Classify(httpserver::ResponseWriter& w, httpserver::Request& r) const;

 private:
  store::Store& store_;
  std::shared_ptr<const cloud::Identity> machine_;
  ViewerContext viewers_;
  store::TlsCertificate cert_;
  base::Bytes cert_hash_;
  OwnerKeys owner_keys_;  // the owner's device key and account; none while unpaired
};

}  // namespace tavrel::worker
