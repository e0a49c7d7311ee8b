#include "worker/hub/identity.h"

#include <openssl/sha.h>
#include <unistd.h>

#include "base/log.h"
#include "cloud/identity.h"
#include "platform/dataprotect.h"
#include "store/cameras.h"
#include "worker/hub/errors.h"
#include "worker/hub/localviewer.h"
#include "worker/hub/name.h"

namespace tavrel::worker {
namespace {

base::Bytes Sha256(const base::Bytes& data) {
  base::Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

}  // namespace

HubIdentity::HubIdentity(store::Store& store, base::Clock& clock, const std::filesystem::path& data_dir,
                         const std::string& time_zone)
    : store_(store),
      machine_(
          cloud::Identity::LoadOrCreate(store.Path("identity.json"), platform::DataProtector::ForDataDir(data_dir))),
      viewers_{&store, time_zone.empty() ? base::Zone::Local() : base::Zone::Named(time_zone), &clock},
      cert_(store.LoadOrCreateTLS(machine_->WorkerId())),
      cert_hash_(Sha256(cert_.cert_der)) {
  store::Pairing pairing = store::GetPairing(store);
  if (pairing.paired && !pairing.owner_public_key.empty()) {
    owner_keys_.PublishDevice(std::make_shared<const base::Bytes>(pairing.owner_public_key));
    owner_keys_.PublishAccount(LoadOwnerAccount(store));
  }
}

HubIdentity::~HubIdentity() = default;

const std::string& HubIdentity::WorkerId() const { return machine_->WorkerId(); }

std::string HubIdentity::Name() const {
  std::string stored;
  try {
    stored = store_.Meta("name");
  } catch (const std::exception& e) {
    log::Warn("name not read", {{"kind", KindOf(e)}});
  }
  char host[256] = {};
  std::string hostname;
  if (gethostname(host, sizeof host - 1) == 0) hostname = host;
  return DisplayName(stored, hostname);
}

bool HubIdentity::VerifyClient(const httpserver::ClientCertificate& cert) const {
  if (owner_keys_.Of(cert.ec_point) != Credential::kNone) return true;
  return GrantForKey(viewers_, owner_keys_, WorkerId(), cert.ec_point) != nullptr;
}

bool HubIdentity::Classify(httpserver::ResponseWriter& w, httpserver::Request& r) const {
  return ClassifyLocal(w, r, viewers_, owner_keys_, WorkerId());
}

}  // namespace tavrel::worker
