#include "worker/mihome_standin.h"

#include "live/errors.h"

namespace tavrel::worker {
namespace {

class MiHomeStandIn final : public provider::Provider {
 public:
  provider::Account GetAccount() override {
    provider::Account a;
    a.details = {{"region", nullptr}};
    return a;
  }
  void Answer(const provider::ChallengeKind&, const std::string&) override {
    throw Error(provider::kErrNoPendingChallenge);
  }
  std::pair<std::vector<provider::Camera>, bool> Cameras() override { throw Error(live::kErrNotLoggedIn); }
  provider::Info GetInfo() override {
    return {"mihome", "Mi Home", "account", {"challenges", "regions", "quality_levels", "cloud_listing", "wake"}};
  }
  bool Ready() override { return false; }
  void Restore() override {}
  void SignIn(const provider::Credentials&) override { throw Error(provider::kErrNotSupported); }
  void SignOut() override {}
  std::shared_ptr<live::Stream> Stream(const provider::Camera&, const provider::StreamOptions& options) override {
    return live::Stream::New(
        [](std::stop_token) -> std::shared_ptr<live::Producer> { throw Error(live::kErrNotLoggedIn); },
        options.stream);
  }
  void Validate(const provider::Credentials&) override {}
  void Wake(const provider::Camera&) override { throw Error(provider::kErrNotSupported); }
};

}  // namespace

std::unique_ptr<provider::Provider> NewMiHomeStandIn() { return std::make_unique<MiHomeStandIn>(); }

}  // namespace tavrel::worker
