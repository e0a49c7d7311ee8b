#include "models.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "vision/models/catalog.h"

namespace tavrel::cmd {
namespace {

// What the reports of a 2,000,000-byte asset fetched in pieces print.
std::pair<std::string, std::string> Reports(bool json, const std::vector<int64_t>& pieces, int64_t total) {
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  FILE* out = open_memstream(&out_buf, &out_len);
  FILE* err = open_memstream(&err_buf, &err_len);
  {
    ModelsProgress p(json, out, err);
    for (int64_t done : pieces) p.Report("face", done, total);
  }
  std::fclose(out);
  std::fclose(err);
  std::pair<std::string, std::string> r{std::string(out_buf, out_len), std::string(err_buf, err_len)};
  std::free(out_buf);
  std::free(err_buf);
  return r;
}

TEST(ModelsProgressTest, JsonReportsEachNewPercentOnceAndTheEnd) {
  auto [out, err] = Reports(true, {0, 20'000, 21'000, 40'000, 1'999'999, 2'000'000}, 2'000'000);
  EXPECT_EQ(out,
            "{\"asset\":\"face\",\"done\":0,\"total\":2000000}\n"
            "{\"asset\":\"face\",\"done\":20000,\"total\":2000000}\n"
            "{\"asset\":\"face\",\"done\":40000,\"total\":2000000}\n"
            "{\"asset\":\"face\",\"done\":1999999,\"total\":2000000}\n"
            "{\"asset\":\"face\",\"done\":2000000,\"total\":2000000}\n");
  EXPECT_EQ(err, "");
}

TEST(ModelsProgressTest, PeopleSeeTenthsOnOneLine) {
  std::vector<int64_t> pieces;
  for (int64_t done = 50'000; done <= 2'000'000; done += 50'000) pieces.push_back(done);
  auto [out, err] = Reports(false, pieces, 2'000'000);
  EXPECT_EQ(out, "");
  std::string want;
  for (int pct = 10; pct <= 100; pct += 10) want += "\r" + std::string("face         ") + (pct < 100 ? " " : "") +
                                                  std::to_string(pct) + "% of    2.0 MB";
  EXPECT_EQ(err, want + "\n");
  // A total of 0 counts as 1: no division by zero.
  EXPECT_EQ(Reports(true, {0}, 0).first, "{\"asset\":\"face\",\"done\":0,\"total\":0}\n");
}

TEST(ModelsCommandTest, ListsEveryAssetAsMissingInAnEmptyDirectory) {
  testkit::TempDir dir;
  auto r = testkit::Run({TAVREL_BIN, "models", "list", "-json", "-models", dir.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<json::Json> lines;
  for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(json::Parse(r.out.substr(start, nl - start)));
  }
  ASSERT_EQ(lines.size(), vision::models::Catalog().size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].at("state"), "missing");
    EXPECT_EQ(lines[i].contains("version"), lines[i].at("asset") == "onnxruntime") << lines[i].dump();
  }
  EXPECT_EQ(lines.back().at("asset"), "onnxruntime");
  EXPECT_EQ(lines.back().at("license"), "MIT");
  EXPECT_EQ(lines.back().at("version"), "1.32.0");

  auto plain = testkit::Run({TAVREL_BIN, "models", "-models", dir.path().string()});
  EXPECT_NE(plain.out.find("directory: " + dir.path().string() + "\n"), std::string::npos) << plain.out;

  auto usage = testkit::Run({TAVREL_BIN, "models", "frob"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.err, "error: usage: tavrel models [list | fetch [all|name...]] [-models dir] [-json]\n");
}

}  // namespace
}  // namespace tavrel::cmd
