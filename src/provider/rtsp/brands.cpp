#include "provider/rtsp/brands.h"

#include <algorithm>
#include <cctype>

#include "provider/rtsp/text.h"

namespace tavrel::provider::rtsp {
namespace {

std::vector<Brand> MakeTable() {
  std::vector<Brand> t;
  t.push_back({"tapo", "TP-Link Tapo", "Tapo", "", 554, {2020}, true, {"/stream1"}, {"/stream2"},
               "Tapo app › camera › Settings › Advanced Settings › Camera Account.",
               "Create a camera account: Tapo app › camera › Settings › Advanced Settings › Camera Account.",
               {"tapo", "tp-link", "tplink", "tp-ipc"},
               {"tapo", "c100", "c110", "c120", "c200", "c210", "c220", "c225", "c310", "c320", "c325", "c500", "c510",
                "c520", "c530"},
               {2020}});
  t.push_back({"imou", "Imou", "Imou Life", "admin", 554, {80}, false,
               {"/cam/realmonitor?channel=1&subtype=0", "/cam/realmonitor?channel=1&subtype=0&unicast=true&proto=Onvif"},
               {"/cam/realmonitor?channel=1&subtype=1", "/cam/realmonitor?channel=1&subtype=1&unicast=true&proto=Onvif"},
               "The Safety Code on the camera's label, or the device password set in Imou Life.",
               "Imou Life › camera › Settings › Camera Settings › ONVIF / RTSP: on.",
               {"imou"},
               {"ipc-a", "ipc-f", "ipc-k", "ipc-s", "ipc-t", "ipc-gs", "ipc-c"},
               {}});
  t.push_back({"ezviz", "EZVIZ", "EZVIZ", "admin", 554, {80}, false,
               {"/Streaming/Channels/101", "/h264/ch1/main/av_stream", "/ch1/main"},
               {"/Streaming/Channels/102", "/h264/ch1/sub/av_stream", "/ch1/sub"},
               "The verification code on the camera's label (6 capital letters).",
               "EZVIZ app › Profile › Settings › LAN Live View › camera › ⚙ › Local Server Settings › RTSP: on.",
               {"ezviz"},
               {"cs-"},
               {}});
  t.push_back({"hikvision", "Hikvision", "Hik-Connect", "admin", 554, {80}, false,
               {"/Streaming/Channels/101", "/h264/ch1/main/av_stream"},
               {"/Streaming/Channels/102", "/h264/ch1/sub/av_stream"},
               "The password set when the camera was activated.",
               "RTSP is on by default: check the camera's web page › Configuration › Network › Basic › Port.",
               {"hikvision"},
               {"ds-2cd", "ds-2de", "ds-2df", "ds-2cv", "ipc-b", "ds-"},
               {}});
  t.push_back({"dahua", "Dahua", "DMSS", "admin", 554, {80}, false,
               {"/cam/realmonitor?channel=1&subtype=0"},
               {"/cam/realmonitor?channel=1&subtype=1"},
               "The password set when the camera was initialised.",
               "RTSP is on by default: check the camera's web page › Network › Port.",
               {"dahua"},
               {"ipc-h", "dh-", "sd2", "sd4", "sd5", "sd6"},
               {37777}});
  t.push_back({"reolink", "Reolink", "Reolink", "admin", 554, {8000}, false,
               {"/Preview_01_main", "/h264Preview_01_main", "/h265Preview_01_main"},
               {"/Preview_01_sub", "/h264Preview_01_sub"},
               "The password set in the Reolink app.",
               "Reolink app › camera › ⚙ › Network › Advanced › Server Settings: RTSP and ONVIF on.",
               {"reolink"},
               {"rlc", "e1 ", "duo", "trackmix", "cx410", "cx810"},
               {}});
  t.push_back({"vigi", "TP-Link VIGI", "VIGI", "admin", 554, {80, 2020}, true, {"/stream1"}, {"/stream2"},
               "The password set when the camera was set up in the VIGI app.",
               "VIGI app › camera › Settings › Network Settings › Advanced › ONVIF: on.",
               {"vigi"},
               {"vigi"},
               {}});
  t.push_back({"onvif", "ONVIF / RTSP", "", "admin", 554, {80, 8000, 2020, 8080, 8899}, true,
               {"/stream1", "/Streaming/Channels/101", "/cam/realmonitor?channel=1&subtype=0", "/Preview_01_main", "/11",
                "/live/ch00_0", "/onvif1", "/live"},
               {"/stream2", "/Streaming/Channels/102", "/cam/realmonitor?channel=1&subtype=1", "/Preview_01_sub", "/12",
                "/live/ch00_1", "/onvif2"},
               "The camera's own password (often on its label).",
               "Turn on RTSP or ONVIF in the camera's app or web page.",
               {},
               {},
               {}});
  return t;
}

const std::vector<Brand>& Table() {
  static const std::vector<Brand> table = MakeTable();
  return table;
}

// Vendor OUIs (six lower-case hex digits, each followed by one space); no OUI
// is listed under two brands.
struct OuiList {
  std::string_view brand;
  std::string_view ouis;
};
constexpr OuiList kOuis[] = {
    {"tapo",
     "000aeb 001478 0019e0 001d0f 002127 0023cd 002586 002719 003192 005f67 040f66 04c845 04f9f8 081f71 "
     "085700 0c4b54 0c722c 0c8063 0c8268 0cef15 1027f5 105a95 10feed 147590 148692 14cc20 14cf92 14d864 "
     "14e6e4 14ebb6 186945 18a6f7 18d6c7 18f22c 1c3bf3 1c4419 1c61b4 1cf3a3 1cfa68 202351 203626 206be7 "
     "20dce6 20e15d 242fd0 245a5f 246968 282cb2 2887ba 289104 28ee52 2c79be 306893 30b49e 30b5c2 30de4b "
     "30fc68 3460f9 349672 34b126 34bcc3 34e894 34f716 388345 3c06a7 3c46d8 3c52a1 3c64cf 3c6a48 3c6ad2 "
     "3c7895 3c846a 40169f 403f8c 409595 40ae30 40ed00 446690 44b32d 480eec 482254 485f08 487d2e 48c381 "
     "4c10d5 503dd1 503eaa 5091e3 50bd5f 50c7bf 50d4f7 50fa84 547595 54a703 54af97 54c80f 54d299 54e6fc "
     "54eb06 58044f 584120 58d812 5c628b 5c63bf 5c899a 5ca64f 5ca6e6 5ce931 60156f 60292b 6032b1 603a7c "
     "6083e7 60a3e3 60a4b7 60e327 645601 6466b3 646e97 647002 687724 687ff0 68ddb7 68ff7b 6c4cbc 6c5ab0 "
     "6cb158 6ce873 704f57 7405a5 743989 74da88 74ea3a 74fece 782051 7844fd 78605b 788cb5 78a106 78c05a "
     "7c8bca 7cb59b 7cc2c6 7cf17e 803c04 808917 808f1d 80ae54 80ea07 8416f9 84b890 84d81b 882593 889986 "
     "8c210a 8c86dd 8c902d 8ca6df 901f94 909a4a 90ae1b 90f652 940c6d 94d9b3 94ef50 98038e 98254a 984827 "
     "9897cc 98ba5f 98dac4 98ded0 9c216a 9c4782 9c5322 9ca2f4 9ca615 a0f3c1 a41a3a a42bb0 a8154d a82948 "
     "a829dc a842a1 a8574e a86e84 ac15a2 ac84c6 aca7f1 b01921 b0487a b04e26 b09575 b0958e b0a7b9 b0be76 "
     "b0d4e6 b45bd1 b4b024 b4c0c3 b8f883 b8fbb3 bc071d bc4699 bcd177 bcd849 c006c3 c025e9 c03a55 c04a00 "
     "c06118 c0c9e3 c0e42d c46e1f c47154 c4e984 cc08fb cc32e5 cc3429 cc68b6 ccbabd d02791 d03745 d05d01 "
     "d076e7 d0c7c0 d4016d d46e0e d4d6df d807b6 d80d17 d8150d d84489 d84732 d85d4c d8f12e dc0077 dc6279 "
     "dcfe18 e005c5 e0280a e0d362 e443cf e4c32a e4d332 e4fac4 e848b8 e894f6 e8de27 ec086b ec172f ec26ca "
     "ec6073 ec750c ec888f ecb931 f0090d f0a731 f0f336 f42a7d f46d2f f483cd f4848d f4ec38 f4f26d f4f50b "
     "f81a67 f86fb0 f88c21 f8c903 f8ce21 f8d111 fcd733 "
    },
    {"imou",
     "00d98b 1c4d89 302450 906a94 a83162 ac3dfa "
    },
    {"ezviz",
     "0853b1 0ca64c 20bbbc 34c6dd 38f25d 54d60d 588fcf 64244d 64f2fb 78a6a0 78c1ae 94ec13 ac1c26 ec97e0 "
     "f47018 fc2422 "
    },
    {"hikvision",
     "00bc99 040312 04eecd 083bc1 085411 08a189 08cc81 0c75d2 1012fb 1868cb 188025 240f9b 2428fd 2432ae "
     "244845 24b105 2857be 2ca59c 340962 3c1bf8 40acbf 40b570 4419b6 4447cc 44a642 48785b 4c1f86 4c62df "
     "4cbd8f 4cf5dc 50e538 548c81 54c415 5803fb 5850ed 5c345b 64db8b 686dbc 743fc2 80489f 807c62 80beaf "
     "80f5ae 849459 849a40 88de39 8c22d2 8ce748 94e1ac 988b0a 989de5 98df82 98f112 a0ff0c a41437 a42902 "
     "a44bd9 a4a459 a4d5c2 acb92f accb51 b0ff0d b4a382 bc2978 bc5e33 bc9b5e bcad28 bcbac2 c0517e c056e3 "
     "c06ded c42f90 c8a702 cc13f3 d4e853 dc07f8 dcd26a e0baad e0ca3c e0df13 e4d58b e8a0ed eca971 ecc89c "
     "f84dfc fc9ffd "
    },
    {"dahua",
     "08eded 14a78b 202c05 24526a 30ddaa 38af29 3ce36b 3cef8c 401233 407aa4 4c11bf 4c99e8 5cf51a 64fd29 "
     "6c1c71 74c929 8ce9b4 9002a9 98f9cc 9c1463 a0bd1d a8ca87 b44c3b bc325f c0395a c4aac4 d4430e e02efe "
     "e0508b e4246c f4b1c2 f8ce07 fc5f49 fcb69d "
    },
    {"reolink",
     "ec71db "
    },
};

}  // namespace

std::vector<Brand> Brands() { return Table(); }

std::optional<Brand> BrandByID(std::string_view id) {
  for (const Brand& b : Table())
    if (b.id == id) return b;
  return std::nullopt;
}

json::Json BrandJson(const Brand& b) {
  json::Json j = {{"id", b.id}, {"name", b.name}};
  if (!b.app.empty()) j["app"] = b.app;
  j["username"] = b.username;
  j["rtsp_port"] = b.rtsp_port;
  j["onvif_ports"] = b.onvif_ports;
  j["onvif_first"] = b.onvif_first;
  j["main"] = b.main;
  j["sub"] = b.sub;
  if (!b.password_hint.empty()) j["password_hint"] = b.password_hint;
  if (!b.enable_hint.empty()) j["enable_hint"] = b.enable_hint;
  return j;
}

std::string BrandOfText(std::string_view text) {
  const std::string lower = Lower(text);
  for (const Brand& b : Table())
    for (const std::string& word : b.match)
      if (lower.find(word) != std::string::npos) return b.id;
  return "";
}

std::string BrandOfModel(std::string_view model) {
  // The trailing space lets "e1 " match E1 and E1 Pro but not E10.
  const std::string m = Lower(Trim(model)) + " ";
  for (const Brand& b : Table())
    for (const std::string& prefix : b.models)
      if (m.starts_with(prefix)) return b.id;
  return "";
}

std::string BrandOfMAC(std::string_view mac) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : Lower(mac)) {
    if (c == ':' || c == '-') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  if (parts.size() != 6) return "";
  std::string oui;
  for (int i = 0; i < 3; ++i) {
    std::string p = parts[i].size() == 1 ? "0" + parts[i] : parts[i];
    if (p.size() != 2 || !std::isxdigit(static_cast<unsigned char>(p[0])) ||
        !std::isxdigit(static_cast<unsigned char>(p[1])))
      return "";
    oui += p;
  }
  oui += ' ';
  for (const OuiList& l : kOuis)
    if (l.ouis.find(oui) != std::string_view::npos) return std::string(l.brand);
  return "";
}

std::string BrandOfPorts(std::span<const uint16_t> open_ports) {
  for (const Brand& b : Table())
    for (uint16_t p : b.ports)
      if (std::find(open_ports.begin(), open_ports.end(), p) != open_ports.end()) return b.id;
  return "";
}

}  // namespace tavrel::provider::rtsp
