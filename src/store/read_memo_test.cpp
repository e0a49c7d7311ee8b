#include "store/read_memo.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <vector>

#include "store/test_fixture.h"

namespace tavrel::store {
namespace {

class ReadMemoTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Exec("CREATE TABLE memo_rows (n INTEGER)");
    Exec("INSERT INTO memo_rows VALUES (1)");
  }

  // The rows' sum through the memo under key; reads_ counts the reads.
  int64_t Sum(const std::string& key = "sum") {
    return *memo_.Get<int64_t>(*store_, key, [&] {
      ++reads_;
      return Int("SELECT sum(n) FROM memo_rows");
    });
  }
  // Runs sql on a connection of its own, as another process would.
  void ExecElsewhere(const std::string& sql) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((DataDir() / "tavrel.db").c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    sqlite3_close(other);
  }

  ReadMemo memo_{2};
  int reads_ = 0;
};

TEST_F(ReadMemoTest, KeepsAValueUntilTheDatabaseChanges) {
  struct Case {
    const char* name;
    std::function<void()> change;
    int64_t sum;
  };
  for (const Case& c : std::vector<Case>{
           {"a row of this connection", [this] { Exec("INSERT INTO memo_rows VALUES (2)"); }, 3},
           // No row changes: only the schema's version tells.
           {"a table of this connection", [this] { Exec("ALTER TABLE memo_rows ADD COLUMN m DEFAULT 20"); }, 3},
           {"a commit of another connection", [this] { ExecElsewhere("UPDATE memo_rows SET n = n + 100"); }, 203},
       }) {
    reads_ = 0;
    const int64_t before = Sum(c.name);
    EXPECT_EQ(Sum(c.name), before) << c.name;
    EXPECT_EQ(reads_, 1) << c.name << ": read again while unchanged";
    c.change();
    EXPECT_EQ(Sum(c.name), c.sum) << c.name;
    EXPECT_EQ(reads_, 2) << c.name << ": kept over the change";
  }
}

TEST_F(ReadMemoTest, KeepsNothingReadWhileTheDatabaseChanged) {
  // A write landing between the version's check and the read (another
  // request of the hub) leaves the value unkept.
  const int64_t first = *memo_.Get<int64_t>(*store_, "sum", [&] {
    ++reads_;
    const int64_t sum = Int("SELECT sum(n) FROM memo_rows");
    Exec("INSERT INTO memo_rows VALUES (5)");
    return sum;
  });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(Sum(), 6);
  EXPECT_EQ(reads_, 2);
}

TEST_F(ReadMemoTest, AFailedReadKeepsNothing) {
  EXPECT_THROW(memo_.Get<int64_t>(*store_, "sum", []() -> int64_t { throw Error("store: gone"); }), Error);
  EXPECT_EQ(Sum(), 1);
  EXPECT_EQ(reads_, 1);
}

TEST_F(ReadMemoTest, KeepsAtMostItsBoundLeastRecentlyUsedGoingFirst) {
  Sum("a");
  Sum("b");
  Sum("a");  // b is now the least recently used
  Sum("c");
  EXPECT_EQ(reads_, 3);
  Sum("a");
  Sum("c");
  EXPECT_EQ(reads_, 3);
  Sum("b");
  EXPECT_EQ(reads_, 4);
}

TEST(MemoKey, NoTwoFieldListsShareAText) {
  EXPECT_NE(MemoKey("x").Add("ab").Add("c").text(), MemoKey("x").Add("a").Add("bc").text());
  EXPECT_NE(MemoKey("x").Add(12).Add(3).text(), MemoKey("x").Add(1).Add(23).text());
  EXPECT_NE(MemoKey("x").Add("1;").text(), MemoKey("x").Add(1).text());
  EXPECT_NE(MemoKey("ab").text(), MemoKey("a").Add("b").text());
}

}  // namespace
}  // namespace tavrel::store
