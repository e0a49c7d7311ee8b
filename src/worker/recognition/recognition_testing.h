// Test helpers of recognition's store readers: cameras with tracking
// settings, rules and restricted zones in a fresh store.
#pragma once

#include <cstdint>
#include <string>

#include "store/cameras.h"
#include "store/events.h"
#include "store/locks.h"
#include "store/test_fixture.h"
#include "store/zones.h"

namespace tavrel::worker::testing {

class RecognitionStoreTest : public store::testing::StoreTest {
 protected:
  // A camera with the stored tracking text (empty: never set).
  void AddCamera(const std::string& did, const std::string& tracking = "") {
    store::Camera c;
    c.did = did;
    c.name = did;
    c.enabled = true;
    store::SyncCameras(*store_, {c}, 1);
    if (!tracking.empty()) store::SetTracking(*store_, did, tracking);
  }
  void AddRule(const std::string& definition) {
    ++n_;
    store::PutRule(*store_, {"rule_" + std::to_string(n_), definition, 0, n_});
  }
  void AddZone(const std::string& definition) {
    ++n_;
    store::PutZone(*store_, {"rzn_" + std::to_string(n_), definition, "", n_});
  }
  std::string Tracking(const std::string& did) { return store::GetTracking(*store_, did); }

 private:
  int64_t n_ = 0;
};

}  // namespace tavrel::worker::testing
