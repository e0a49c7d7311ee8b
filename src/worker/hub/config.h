// What a worker is built from. The serve command fills it; New copies it
// and applies the defaults noted per field (ApplyDefaults).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace tavrel::analysis {
class CameraSink;
struct RefDetections;
}
namespace tavrel::img {
class RGB;
}
namespace tavrel::gallery {
class Extractor;
}
namespace tavrel::audio {
class Backend;
}
namespace tavrel::portmap {
struct Config;
}
namespace tavrel::provider {
class Provider;
}
namespace tavrel::provider::rtsp {
struct Options;
}

namespace tavrel::worker {

class GuidedVision;
// Speaks a guided enrolment hint on a camera: (camera, language, text).
using GuidedSpeaker = std::function<void(const std::string& did, const std::string& lang, const std::string& text)>;

// The Xiaomi services' addresses and the MISS cameras' login; each left
// empty keeps the provider's own (a test cloud or a proxy sets them).
struct MiHomeSettings {
  std::string account_base{};   // the Xiaomi account service
  std::string api_base{};       // the Mi Home API, ending in "/app"
  std::string miot_spec_url{};  // the MIoT specification service; "-": no cache
  std::string ca_file{};        // extra trust anchors of those services (PEM)
  std::string miss_password{};  // the login of MISS cameras over TUTK
};

// What the worker hands the Mi Home provider when it builds it.
struct MiHomeDeps {
  std::filesystem::path session_path;
  MiHomeSettings settings{};
  // The store's "xiaomi_region": empty when unset or unreadable.
  std::function<std::string()> read_region;
  // Stores the region; throws the store's error.
  std::function<void(const std::string&)> write_region;
  base::Clock* clock = nullptr;
};
using MiHomeFactory = std::function<std::unique_ptr<provider::Provider>(const MiHomeDeps&)>;

// Bounds of the pairing and owner-transfer protocol; a zero field gets its
// default.
struct PairLimits {
  std::chrono::milliseconds min_interval{0};  // 3 s: shortest spacing of attempts
  std::chrono::milliseconds session_ttl{0};   // 60 s: life of a pairing session
  std::chrono::milliseconds lock_time{0};     // 600 s: lock after too many failures
  int max_streak = 0;                         // 5 failures in a row
  int max_total = 0;                          // 10 failures in total
  std::chrono::milliseconds transfer_ttl{0};  // 600 s: life of a transfer code
};

struct RtcConfig {
  std::string listen = ":8555";            // the media port, UDP and TCP
  std::vector<std::string> ice_servers{};  // STUN/TURN URLs for viewers outside
};

// The analysis service's vision settings.
struct VisionConfig {
  bool disabled = false;     // no analysis at all
  std::string models_dir{};  // where `tavrel models fetch` put the models
  std::string provider{};    // inference provider: "auto", "cpu", ...
  std::string detector{};    // person and vehicle detector: "yolox_s" or "yolox_tiny"
};

// Lock setup's live picture of a camera: the JPEG and its time (Unix ms);
// throws when there is none.
using CaptureFrameFn = std::function<std::pair<std::vector<uint8_t>, int64_t>(std::stop_token, const std::string& did)>;
// Lock setup's detector on a captured picture (scaled to the analysis
// width) of that time; throws when it fails.
using CaptureDetectionsFn = std::function<analysis::RefDetections(std::stop_token, const std::string& did,
                                                                  const img::RGB& pic, int64_t at_ms)>;

struct Config {
  // The console the worker runs in, where setup codes are shown; none under
  // the service manager. Not owned; outlives the worker.
  std::ostream* console = nullptr;
  bool console_colour = false;
  std::filesystem::path data_dir{};      // default: store::DefaultDir()
  std::filesystem::path session_path{};  // default: data_dir / "session.json"
  std::string pair_addr{};               // default ":8443"
  std::string api_addr{};                // default ":8444"
  // Listeners accept peers and bind addresses outside the home network.
  bool allow_public = false;
  RtcConfig rtc{};
  std::string cloud_url{};
  bool allow_insecure_cloud = false;  // also lets the update address be plain http
  // The version document checked daily; empty: no update check or apply.
  std::string update_url{};
  // The program file an update replaces; empty: the running program.
  std::filesystem::path executable{};
  // How long a freshly updated version runs before it counts as healthy;
  // 10 s when zero or less.
  std::chrono::milliseconds update_confirm_after{0};
  // The release key's text (base64 Ed25519); the build's own key when
  // unset. Tests give theirs.
  std::optional<std::string> release_key{};
  bool no_announce = false;
  bool disable_recording = false;
  std::string ntp_server{};  // SNTP server of the clock check; empty: no check
  bool disable_mdns = false;
  bool port_mapping = false;
  // How long an HD stream stays warm after its last consumer: 120 s when
  // zero; a negative value (off) is kept.
  std::chrono::milliseconds hd_warm_hold{0};
  bool stream_probe = false;
  // Frame size decoded for analysis; zero: the analysis default (640x360).
  int analysis_width = 0;
  int analysis_height = 0;
  VisionConfig vision{};
  // How often analysis counters are logged; 5 min when zero or less.
  std::chrono::milliseconds stats_every{0};
  // Replaces the vision's face analyzer as the gallery's extractor; not
  // owned, outlives the worker. None: the face analyzer, when loaded.
  gallery::Extractor* gallery_extractor = nullptr;
  // Replaces the face analyzer's aligned embedding: face crop bytes to an
  // embedding, throwing when none can be made. None: the analyzer's.
  std::function<std::vector<float>(const std::vector<uint8_t>& crop)> face_embed{};
  // Takes the analysed cameras' frames in place of the vision pipeline.
  std::shared_ptr<analysis::CameraSink> analysis_sink{};
  // The analysis load-shedding level (0, 1 or 2) in place of the
  // pipeline's; none: the pipeline's (tests set it).
  std::function<int()> degrade_level{};
  // Counts the pose model as loaded whatever the vision holds (tests).
  bool pose_loaded = false;
  // How long an analysed stream may stay silent before it is dialled
  // again; 20 s when zero or less.
  std::chrono::milliseconds analysis_stall{0};
  // Every time stamp and every wait of the worker; the system clock when
  // null. Must outlive the worker.
  base::Clock* clock = nullptr;
  PairLimits pair_limits{};
  // The machine's sound backend; none: espeak-ng and aplay.
  std::shared_ptr<audio::Backend> audio_backend{};
  MiHomeSettings mihome{};
  // Builds the Mi Home provider; none: the Mi Home provider over the
  // Xiaomi services (tests give their own).
  MiHomeFactory new_mihome{};
  // Called with the RTSP provider's options before it is built; it may
  // change any of them (tests).
  std::function<void(provider::rtsp::Options&)> rtsp_test{};
  // Test seam: adjusts the port mapper's settings (gateway, STUN servers)
  // before it starts.
  std::function<void(portmap::Config&)> portmap_test{};
  // The zone of share schedules ("Europe/Berlin"); the machine's own zone
  // when empty.
  std::string time_zone{};
  // Test hooks replacing lock setup's live picture and its detector; serve
  // sets neither.
  CaptureFrameFn capture_frame{};
  CaptureDetectionsFn capture_detections{};
  // Guided enrolment's models and frames; none: the worker's own over the
  // loaded vision and the analysis service. serve sets neither hook.
  std::shared_ptr<GuidedVision> guided_vision{};
  // Speaks guided hints; none: no hint is spoken.
  GuidedSpeaker guided_speaker{};
};

// The config with every default filled in, in the documented order.
// Throws what store::DefaultDir throws when no data directory can be found.
Config ApplyDefaults(Config config);

}  // namespace tavrel::worker
