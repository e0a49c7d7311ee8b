// An enrolment job killed with SIGKILL in the middle: the next open queues
// it again and it finishes the remaining items, none twice, with no file
// left that no sample names.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "testkit/process.h"
#include "vision/gallery/job_fixture_testing.h"

namespace tavrel::gallery {
namespace {

class JobsPeerTest : public JobFixture {
 protected:
  void SetUp() override {}
};

TEST_F(JobsPeerTest, AJobKilledMidwayResumesAtTheNextOpen) {
  std::string job_id;
  std::vector<std::string> child_calls;
  {
    testkit::Child child({TAVREL_JOB_CHILD, dir().string()});
    job_id = child.WaitLine("job ").substr(4);
    for (int i = 0; i < 6; ++i) child.WaitLine("extract ");
    child.Kill();
    std::istringstream lines(child.out());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("extract ")) child_calls.push_back(line.substr(8));
    }
  }
  ASSERT_GE(child_calls.size(), 6u);
  ASSERT_LT(child_calls.size(), 20u) << "the child finished before it was killed";

  store_ = Open();  // queues the job again; the runner picks it up
  const Job done = WaitJob(job_id);
  EXPECT_EQ(done.state, "completed");
  EXPECT_EQ(done.done, 20);
  EXPECT_EQ(done.accepted + done.rejected + done.conflicts, 20);  // each verdict counted once

  std::set<std::string> all(child_calls.begin(), child_calls.end());
  size_t again = 0;
  for (const auto& c : ext_.calls()) again += !all.insert(c.bytes).second;
  EXPECT_EQ(all.size(), 20u);
  // Only an item whose transaction the kill cut short is extracted again.
  EXPECT_LE(again, 1u);
  EXPECT_EQ(ext_.calls().size() + child_calls.size() - again, 20u);

  // Every file in blobs is a sample's original or thumbnail.
  std::set<std::string> named;
  {
    Reader r = store_->Read();
    auto s = r->Query("SELECT blob, thumb FROM samples");
    while (s.Step()) {
      named.insert(s.Text(0));
      if (!s.Text(1).empty()) named.insert(s.Text(1));
    }
  }
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir() / "blobs")) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_TRUE(named.contains(e.path().filename().string())) << e.path();
  }
  EXPECT_EQ(files, 40u);  // 20 originals, 20 thumbnails
}

}  // namespace
}  // namespace tavrel::gallery
