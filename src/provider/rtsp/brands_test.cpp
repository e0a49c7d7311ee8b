#include "provider/rtsp/brands.h"

#include <gtest/gtest.h>

namespace tavrel::provider::rtsp {
namespace {

TEST(Brands, TableOrderAndLookup) {
  const auto brands = Brands();
  std::vector<std::string> ids;
  for (const Brand& b : brands) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"tapo", "imou", "ezviz", "hikvision", "dahua", "reolink", "vigi", "onvif"}));
  EXPECT_FALSE(BrandByID("Tapo"));
  ASSERT_TRUE(BrandByID("tapo"));
  EXPECT_EQ(BrandByID("tapo")->onvif_ports, std::vector<uint16_t>{2020});
  EXPECT_EQ(BrandByID("onvif")->main.size(), 8u);
}

TEST(Brands, JsonRows) {
  const json::Json generic = BrandJson(*BrandByID("onvif"));
  EXPECT_FALSE(generic.contains("app"));
  EXPECT_EQ(generic.at("username"), "admin");
  EXPECT_FALSE(generic.contains("match"));
  const json::Json tapo = BrandJson(*BrandByID("tapo"));
  EXPECT_EQ(tapo.at("username"), "");
  EXPECT_EQ(tapo.at("onvif_first"), true);
  EXPECT_EQ(tapo.at("app"), "Tapo");
}

struct Guess {
  std::string input, want;
};

TEST(Brands, Text) {
  for (const Guess& g : std::vector<Guess>{{"", ""},
                                           {"some camera", ""},
                                           {"Server: HIKVISION Rtsp Server", "hikvision"},
                                           {"onvif://www.onvif.org/name/TP-LINK vigi C540", "tapo"},
                                           {"VIGI", "vigi"},
                                           {"Dahua Rtsp Server/3.0", "dahua"}})
    EXPECT_EQ(BrandOfText(g.input), g.want) << g.input;
}

TEST(Brands, Model) {
  for (const Guess& g : std::vector<Guess>{{"  C200 ", "tapo"},
                                           {"DS-2CD2143G2", "hikvision"},
                                           {"DS-7608", "hikvision"},
                                           {"IPC-GS7EP", "imou"},
                                           {"E1", "reolink"},
                                           {"E1 Pro", "reolink"},
                                           {"E10", ""},
                                           {"", ""}})
    EXPECT_EQ(BrandOfModel(g.input), g.want) << g.input;
}

TEST(Brands, Mac) {
  for (const Guess& g : std::vector<Guess>{{"EC-71-DB-01-02-03", "reolink"},
                                           {"ec:71:db:1:2:3", "reolink"},
                                           {"0:a:eb:11:22:33", "tapo"},
                                           {"ec:71:db:01:02", ""},
                                           {"ec7:1d:b0:01:02:03", ""},
                                           {"12:34:56:78:9a:bc", ""},
                                           {"", ""}})
    EXPECT_EQ(BrandOfMAC(g.input), g.want) << g.input;
}

TEST(Brands, Ports) {
  EXPECT_EQ(BrandOfPorts(std::vector<uint16_t>{554, 2020}), "tapo");
  EXPECT_EQ(BrandOfPorts(std::vector<uint16_t>{37777}), "dahua");
  EXPECT_EQ(BrandOfPorts(std::vector<uint16_t>{37777, 2020}), "tapo");
  EXPECT_EQ(BrandOfPorts(std::vector<uint16_t>{554, 8000}), "");
}

}  // namespace
}  // namespace tavrel::provider::rtsp
