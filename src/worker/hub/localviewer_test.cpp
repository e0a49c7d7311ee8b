#include "worker/hub/localviewer.h"

#include <gtest/gtest.h>

#include "worker/hub/authorisation_testing.h"

namespace tavrel::worker {
namespace {

using namespace testing;

TEST_F(AuthorisationMatrix, EveryRouteForEveryCaller) {
  ASSERT_EQ(LocalRoutes().size(), 25u);
  int cells = 0, allowed = 0;
  for (const auto& row : ApiRows()) {
    const std::string key = std::string(row.method) + " " + std::string(row.path);
    for (Who who : kCallers) {
      const Cell expect = Expected(row, who);
      Cell cell = Call(row, who);
      ++cells;
      allowed += expect.reached;
      EXPECT_EQ(cell.reached, expect.reached) << key << " caller " << static_cast<int>(who);
      if (!expect.reached) {
        EXPECT_EQ(cell.status, expect.status) << key << " caller " << static_cast<int>(who);
      }
    }
  }
  EXPECT_EQ(cells, static_cast<int>(ApiRows().size()) * 7);
  EXPECT_GT(allowed, 0);
}

TEST_F(AuthorisationMatrix, AKeptAliveViewerLosesItsRightsAtTheNextRequest) {
  const ApiRow* events = nullptr;
  for (const auto& row : ApiRows()) {
    if (row.method == "GET" && row.path == "/v1/events") events = &row;
  }
  ASSERT_NE(events, nullptr);
  EXPECT_TRUE(Call(*events, Who::kLiveViewer).reached);
  store::SetGrantBlocked(*store, "g-live", true, clock.NowMs());
  Cell cell = Call(*events, Who::kLiveViewer);
  EXPECT_FALSE(cell.reached);
  EXPECT_EQ(cell.status, 403);
  // An owner reset: no owner, so no grant and no account key counts.
  owner.PublishDevice(nullptr);
  EXPECT_FALSE(Call(*events, Who::kAllWordsViewer).reached);
  EXPECT_FALSE(Call(*events, Who::kAccount).reached);
}

}  // namespace
}  // namespace tavrel::worker
