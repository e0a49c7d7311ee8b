#include "provider/mihome/session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "platform/dataprotect.h"
#include "testkit/error_text.h"
#include "testkit/tempdir.h"

namespace tavrel::provider::mihome {
namespace {

namespace fs = std::filesystem;

class SessionTest : public ::testing::Test {
 protected:
  fs::path Path() const { return dir_.path() / "data" / "session.json"; }
  void Write(const std::string& text) {
    fs::create_directories(Path().parent_path());
    std::ofstream(Path()) << text;
  }
  testkit::TempDir dir_;
  platform::DataProtector protector_{dir_.path() / "key" / "machine.key"};
};

TEST_F(SessionTest, SealedOwnerOnlyAndReadBack) {
  const Session s{"1001", "the-pass-token"};
  SaveSession(Path(), s, protector_);
  EXPECT_EQ(LoadSession(Path(), protector_), s);
  const std::string text = *base::ReadFile(Path());
  EXPECT_EQ(text.find("the-pass-token"), std::string::npos) << text;
  EXPECT_NE(text.find("\"user_id\": \"1001\""), std::string::npos) << text;
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(Path().string() + ".tmp"));
}

TEST_F(SessionTest, BadFilesAreRefused) {
  SaveSession(Path(), {"1001", "tok"}, protector_);
  const std::string good = *base::ReadFile(Path());
  platform::DataProtector other{dir_.path() / "other" / "machine.key"};
  other.Protect(base::AsBytes(std::string("x")));  // makes that key

  struct Case {
    std::string name, text;
  } cases[] = {
      {"not json", "{"},
      {"no token", R"({"user_id":"1001"})"},
      {"wrong types", R"({"user_id":1,"pass_token":"x"})"},
      {"not sealed", R"({"user_id":"1001","pass_token":"plain token"})"},
      {"another user", good.substr(0, good.find("1001")) + "1002" + good.substr(good.find("1001") + 4)},
  };
  for (const auto& k : cases) {
    Write(k.text);
    EXPECT_NE(testkit::ErrorText([&] { LoadSession(Path(), protector_); }), "") << k.name;
  }
  Write(good);
  EXPECT_NE(testkit::ErrorText([&] { LoadSession(Path(), other); }), "") << "sealed elsewhere";
  fs::remove(Path());
  EXPECT_NE(testkit::ErrorText([&] { LoadSession(Path(), protector_); }), "") << "missing";
  // A symbolic link in the file's place is not followed.
  std::ofstream(dir_.path() / "real.json") << good;
  fs::create_symlink(dir_.path() / "real.json", Path());
  EXPECT_NE(testkit::ErrorText([&] { LoadSession(Path(), protector_); }), "") << "symlink";
}

}  // namespace
}  // namespace tavrel::provider::mihome
