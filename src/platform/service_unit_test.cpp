#include "platform/service_unit.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/error.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::platform {
namespace {

ServiceSpec Spec(std::optional<std::vector<std::string>> args) {
  ServiceSpec s;
  s.name = "tavrel";
  s.exe = "/bin/true";
  s.data_dir = "/var/lib/tavrel data";
  s.args = std::move(args);
  s.system = true;
  return s;
}

TEST(ServiceUnitTest, TheUnitAsWritten) {
  ServiceSpec s = Spec(std::vector<std::string>{"-keep-awake", "-models", "/srv/models"});
  s.run_as = "hub";
  EXPECT_EQ(UnitText(s),
            "[Unit]\n"
            "Description=Tavrelon worker\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "StartLimitIntervalSec=86400\n"
            "StartLimitBurst=4\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/bin/true\" \"serve\" \"-data\" \"/var/lib/tavrel data\" \"-log-file\" "
            "\"/var/lib/tavrel data/logs/tavrel.log\" \"-keep-awake\" \"-models\" \"/srv/models\"\n"
            "Restart=on-failure\n"
            "RestartSec=2\n"
            "RuntimeDirectory=tavrel\n"
            "RuntimeDirectoryMode=0700\n"
            "User=hub\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(UnitPath(s), "/etc/systemd/system/tavrel.service");
  s.system = false;
  s.home = "/home/ana";
  EXPECT_EQ(UnitPath(s), "/home/ana/.config/systemd/user/tavrel.service");
  EXPECT_EQ(UnitText(s).find("User="), std::string::npos) << "a user unit runs as its user";
  EXPECT_NE(UnitText(s).find("WantedBy=default.target\n"), std::string::npos);
}

// Words that would add a directive, a specifier, a variable or another
// word if written as they are; systemd itself reads each generated unit.
TEST(ServiceUnitTest, HostileWordsStayOneWord) {
  const std::pair<std::string, std::string> words[] = {
      {"a b", "\"a b\""},
      {"100%Z", "\"100%%Z\""},
      {"$HOME", "\"$$HOME\""},
      {"${PATH}", "\"$${PATH}\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"'single'", "\"'single'\""},
      {";", "\";\""},
      {"-dev=true", "\"-dev=true\""},
      {"", "\"\""},
  };
  testkit::TempDir dir;
  for (const auto& [word, want] : words) {
    EXPECT_EQ(ExecWord(word), want) << word;
    const auto unit = dir / "tavrel.service";
    std::ofstream(unit) << UnitText(Spec(std::vector<std::string>{word}));
    auto r = testkit::Run({"systemd-analyze", "verify", unit.string()});
    EXPECT_EQ(r.exit_code, 0) << word << "\n" << r.err;
    EXPECT_EQ(r.err, "") << word;
  }
  for (const std::string& bad : {std::string("a\nExecStartPre=/bin/sh"), std::string("a\0b", 3), std::string("\t"),
                                std::string("\r"), std::string("\x7f")}) {
    EXPECT_THROW(ExecWord(bad), Error);
    EXPECT_THROW(UnitText(Spec(std::vector<std::string>{bad})), Error);
  }
}

}  // namespace
}  // namespace tavrel::platform
