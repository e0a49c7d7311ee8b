#include "worker/hub/serve_flags.h"

#include <cstdlib>

#include "base/zone.h"
#include "store/store.h"
#include "vision/models/catalog.h"

namespace tavrel::worker {
namespace {

// The clock check's server; any public NTP pool name would do.
constexpr const char* kNtpServer = "pool.ntp.org";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

void DataFlag(base::FlagSet& flags, std::string* target) {
  std::string def;
  try {
    def = store::DefaultDir().string();
  } catch (const std::exception&) {
    // No home to put it in: -data must be given.
  }
  flags.String("data", target, def, kDataHelp);
}

void ServeFlags::Define(base::FlagSet& f) {
  DataFlag(f, &data);
  f.String("session", &session, "", "Mi Home session file (default <data>/session.json)");
  f.String("pair", &pair, ":8443", "pairing listener (TLS, only /v1/info and /v1/pair/*)");
  f.String("api", &api, ":8444", "API listener (TLS, owner's client certificate required)");
  f.Bool("allow-public", &allow_public, false,
         "accept connections on and from public addresses (default: home network only)");
  f.String("rtc", &rtc, ":8555", "WebRTC media port (TCP+UDP)");
  f.String("stun", &stun, "", "comma separated STUN/TURN URLs, for viewers outside the LAN");
  f.Bool("no-portmap", &no_portmap, false,
         "do not ask the home router (PCP, NAT-PMP, UPnP) to forward the -rtc port for viewers outside the home "
         "network");
  f.String("cloud-url", &cloud_url, Env("TAVREL_CLOUD_URL"),
           "cloud used when the app links this mini PC without naming one (default $TAVREL_CLOUD_URL)");
  f.String("update-url", &update_url, Env("TAVREL_UPDATE_URL"),
           "https URL of the version document checked daily for a newer version (default $TAVREL_UPDATE_URL; empty: "
           "no check)");
  f.Bool("no-mdns", &no_mdns, false, "do not announce the worker on the local network");
  f.Bool("no-announce", &no_announce, false,
         "while unpaired, do not tell the cloud at -cloud-url that this mini PC waits to be paired");
  f.Bool("analysis", &analysis, true,
         "analyse the SD stream of enabled cameras (needs \"tavrel models fetch\" and ffmpeg)");
  f.String("models", &models, vision::models::DefaultDir(), "models directory ($TAVREL_MODELS)");
  f.String("provider", &provider, "auto", "inference provider: auto, cpu, coreml, directml, openvino");
  f.String("detector", &detector, "yolox_s", "person and vehicle detector: yolox_s or yolox_tiny");
  f.Int("analysis-width", &analysis_width, 640, "width frames are decoded to for analysis (height follows 16:9)");
  f.String("tz", &tz, "", "IANA time zone of rule schedules (default: this machine's)");
  f.Duration("stats-every", &stats_every, std::chrono::minutes(5), "how often analysis counters are logged");
  f.Bool("record", &record, true,
         "record enabled cameras (docs/RECORDING.md): a short ring and event clips by default");
  f.String("ntp", &ntp, kNtpServer, "NTP server used to check this machine's clock (empty: do not check)");
  f.Bool("keep-awake", &keep_awake, false,
         "keep this machine from sleeping while the worker runs (macOS: a power assertion, Windows: the execution "
         "state; the display may still sleep)");
  f.Duration("hd-warm", &hd_warm, std::chrono::minutes(2),
             "keep a camera's HD stream connected this long after the last viewer or analysis use, for an instant "
             "HD picture when coming back (0: off)");
  f.Bool("stream-probe", &stream_probe, Env("TAVREL_STREAM_PROBE") != "off",
         "probe each analysed camera's stream qualities when it is new or its firmware changes, pausing its "
         "streams for up to a minute (docs/PIPELINE.md §2a; $TAVREL_STREAM_PROBE=off turns it off)");
  f.String("log-file", &log_file, "",
           "write the log to this file, rotated at 10 MiB, 5 kept (what \"tavrel service install\" sets)");
}

Config ServeFlags::ToConfig() const {
  Config c;
  c.data_dir = data;
  c.session_path = session;
  c.pair_addr = pair;
  c.api_addr = api;
  c.allow_public = allow_public;
  c.rtc.listen = rtc;
  c.port_mapping = !no_portmap;
  c.cloud_url = cloud_url;
  c.update_url = update_url;
  c.disable_mdns = no_mdns;
  c.no_announce = no_announce;
  if (analysis_width < 160 || analysis_width > 3840) throw Error("-analysis-width must be 160 to 3840");
  c.analysis_width = static_cast<int>(analysis_width);
  // Nine sixteenths, rounded down to an even number for the decoder.
  c.analysis_height = static_cast<int>(analysis_width * 9 / 16) & ~1;
  c.vision = {.disabled = !analysis, .models_dir = models, .provider = provider, .detector = detector};
  c.stats_every = stats_every;
  c.stream_probe = stream_probe;
  // Zero would mean the worker's default; off is kept as a negative hold.
  c.hd_warm_hold = hd_warm.count() > 0 ? hd_warm : std::chrono::milliseconds(-1);
  c.disable_recording = !record;
  c.ntp_server = ntp;
  if (!tz.empty()) {
    try {
      (void)base::Zone::Named(tz);
    } catch (const std::exception& e) {
      throw Wrap("-tz", e);
    }
    c.time_zone = tz;
  }
  // Split at every comma, the pieces kept as written.
  if (!stun.empty()) {
    size_t start = 0;
    for (;;) {
      size_t comma = stun.find(',', start);
      c.rtc.ice_servers.push_back(stun.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return c;
}

}  // namespace tavrel::worker
