// cameras, cameras probe and dump.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "accounts.h"
#include "base/clock.h"
#include "live/frame_tap.h"
#include "live/stream.h"
#include "mihome.h"
#include "store/cameras.h"
#include "streamprobe/probe.h"
#include "worker/admin/admin_client.h"
#include "worker/hub/serve_flags.h"

namespace tavrel::cmd {
namespace {

// A camera as the table shows it.
struct Row {
  std::string did, region, ip, model, name;
  bool online = false, enabled = false;
};

void PrintTable(const std::vector<Row>& rows) {
  const char* format = "%-12s %-6s %-7s %-8s %-16s %-28s %s\n";
  std::printf(format, "DID", "REGION", "ONLINE", "ENABLED", "IP", "MODEL", "NAME");
  for (const auto& r : rows) {
    std::printf(format, r.did.c_str(), r.region.c_str(), r.online ? "true" : "false", r.enabled ? "true" : "false",
                r.ip.c_str(), r.model.c_str(), r.name.c_str());
  }
}

Error NoSuchCamera(const std::string& did) {
  return Error("no camera " + json::Json(did).dump() + " on this Mi account; \"tavrel cameras\" lists the DIDs");
}

// The changes of -enable and -disable in the order they are applied.
std::map<std::string, bool> Changes(const std::string& first, bool first_value, const std::string& second,
                                    bool second_value) {
  std::map<std::string, bool> changes;
  if (!first.empty()) changes[first] = first_value;
  if (!second.empty()) changes[second] = second_value;
  return changes;
}

// Through a running worker; false when none runs.
bool CamerasViaWorker(const std::string& data, const std::string& enable, const std::string& disable) {
  try {
    worker::AdminDo(data, "GET", "/admin/v1/cameras");
  } catch (const Error& e) {
    if (e.Is(worker::kErrNoWorker)) return false;
    throw;
  }
  // A camera named by both ends up enabled.
  for (const auto& [did, enabled] : Changes(disable, false, enable, true)) {
    try {
      worker::AdminDo(data, "PUT", "/admin/v1/cameras/" + did, {{"enabled", enabled}});
    } catch (const worker::AdminError& e) {
      if (e.code() == "not_found") throw NoSuchCamera(did);
      throw;
    }
  }
  std::vector<Row> rows;
  for (const auto& c : worker::AdminDo(data, "GET", "/admin/v1/cameras").value("items", json::Json::array())) {
    rows.push_back({c.value("did", ""), c.value("region", ""), c.value("ip", ""), c.value("model", ""),
                    c.value("name", ""), c.value("online", false), c.value("enabled", false)});
  }
  PrintTable(rows);
  return true;
}

// Without a worker: records the listed cameras in the store, applies the
// changes and returns every stored camera's enabled flag.
std::map<std::string, bool> SetEnabled(const std::string& data, const std::vector<provider::Camera>& listed,
                                       const std::string& enable, const std::string& disable) {
  auto s = store::Store::Open(data);
  const int64_t now_s = base::SystemClock().NowMs() / 1000;
  std::vector<store::Camera> rows;
  for (const auto& c : listed) rows.push_back({.did = c.did, .name = c.name, .model = c.model, .mac = c.mac,
                                               .ip = c.ip, .region = c.region, .provider = "mihome"});
  store::SyncProviderCameras(*s, "mihome", rows, true, now_s);
  auto set = [&](const std::string& did, bool enabled) {
    store::CameraUpdate u;
    u.enabled = enabled;
    store::UpdateCamera(*s, did, u, now_s);
  };
  if (!disable.empty()) {
    try {
      set(disable, false);
    } catch (const Error& e) {
      if (!e.Is(store::kErrNotFound)) throw;
    }
  }
  if (!enable.empty()) {
    try {
      store::GetCamera(*s, enable);
    } catch (const Error& e) {
      if (e.Is(store::kErrNotFound)) throw NoSuchCamera(enable);
      throw;
    }
  }
  // A camera named by both ends up disabled.
  for (const auto& [did, enabled] : Changes(enable, true, disable, false)) {
    try {
      set(did, enabled);
    } catch (const Error& e) {
      if (e.Is(store::kErrNotFound)) throw NoSuchCamera(did);
      throw Wrap("camera " + json::Json(did).dump(), e);
    }
  }
  std::map<std::string, bool> flags;
  for (const auto& c : store::Cameras(*s)) flags[c.did] = c.enabled;
  return flags;
}

std::vector<provider::Camera> ListCameras(provider::Provider& mi, const std::string& region) {
  std::vector<provider::Camera> cams = mi.Cameras().first;
  if (!region.empty()) std::erase_if(cams, [&](const provider::Camera& c) { return c.region != region; });
  return cams;
}

provider::Camera FindCamera(provider::Provider& mi, const std::string& did, const std::string& missing) {
  for (auto& c : ListCameras(mi, "")) {
    if (c.did == did) return c;
  }
  throw Error(missing);
}

void ProbeStreamsAlone(const std::string& data, const std::filesystem::path& session, const std::string& did) {
  auto mi = RestoreMiHome(data, session);
  const provider::Camera cam = FindCamera(
      *mi, did,
      "camera " + json::Json(did).dump() + " not found on this Mi account (RTSP cameras are probed through the running worker)");
  auto* prober = dynamic_cast<provider::StreamProber*>(mi.get());
  if (prober == nullptr) throw Error("this build's Mi Home provider cannot list stream levels");
  std::stop_source limit;
  std::jthread timer([&limit](std::stop_token own) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, own, std::chrono::seconds(120), [] { return false; });
    limit.request_stop();
  });
  const auto levels = prober->StreamLevels(limit.get_token(), cam);
  std::printf("no worker running: probing %s (%s, firmware %s) at %s directly, %zu levels...\n", cam.name.c_str(),
              cam.model.c_str(), json::Json(cam.firmware).dump().c_str(), cam.ip.c_str(), levels.size());
  std::fflush(stdout);
  streamprobe::Options opts;
  opts.decode = streamprobe::FFmpeg;
  auto results = streamprobe::Probe(
      limit.get_token(), levels,
      [&](const std::string& quality) {
        provider::StreamOptions so;
        so.quality = quality;
        so.no_audio = true;
        return streamprobe::SourceOf(mi->Stream(cam, so));
      },
      opts);
  const streamprobe::Choice choice = streamprobe::Choose(results);
  json::Json out = {{"chosen", choice.any}, {"did", did},   {"firmware", cam.firmware}, {"hd", choice.hd},
                    {"levels", json::Json::array()}, {"model", cam.model}, {"sd", choice.sd}};
  for (const auto& r : results) out["levels"].push_back(streamprobe::ToJson(r));
  std::printf("%s\n", out.dump(2).c_str());
}

void CamerasProbe(Args args) {
  base::FlagSet flags("cameras probe");
  std::string data, did, session_flag;
  bool ptz = false, streams = false;
  worker::DataFlag(flags, &data);
  flags.String("did", &did, "", "the camera (DID, as \"tavrel cameras\" lists it)");
  flags.Bool("ptz", &ptz, false, "also test the motor: moves the camera one small step and back");
  flags.Bool("streams", &streams, false,
             "probe the stream qualities instead: which levels the camera delivers (codec, size, fps, keyframes, "
             "clean decode) and which the worker uses for HD and SD; the camera's streams pause meanwhile (up to "
             "~100 s)");
  flags.String("session", &session_flag, "", "Mi Home session file (default <data>/session.json)");
  ParseOrExit(flags, args);
  if (did.empty()) throw Error("-did is required");
  if (streams && ptz) throw Error("-streams and -ptz are separate probes");
  const json::Json body = streams ? json::Json{{"streams", true}} : json::Json{{"ptz", ptz}};
  try {
    json::Json reply = worker::AdminDo(data, "POST", "/admin/v1/cameras/" + did + "/probe", body);
    std::printf("%s\n", reply.dump(2).c_str());
    return;
  } catch (const Error& e) {
    if (!e.Is(worker::kErrNoWorker)) throw;
  }
  if (!streams) {
    throw Error(
        "the worker is not running: the probe uses its camera session (start it, or \"tavrel service status\")");
  }
  ProbeStreamsAlone(data, SessionPath(session_flag, data), did);
}

}  // namespace

void Cameras(Args args) {
  if (!args.empty() && args[0] == "probe") {
    CamerasProbe(args.subspan(1));
    return;
  }
  base::FlagSet flags("cameras");
  std::string session_flag, region, data, enable, disable;
  flags.String("session", &session_flag, "", "Mi Home session file (default <data>/session.json)");
  flags.String("region", &region, "", "only this region: cn, de, i2, ru, sg, us (default all)");
  worker::DataFlag(flags, &data);
  flags.String("enable", &enable, "", "allow this camera (DID) to be viewed through the worker");
  flags.String("disable", &disable, "", "stop allowing this camera (DID) to be viewed");
  ParseOrExit(flags, args);
  if (CamerasViaWorker(data, enable, disable)) return;

  auto mi = RestoreMiHome(data, SessionPath(session_flag, data));
  const auto listed = ListCameras(*mi, region);
  if (listed.empty()) {
    std::printf("no cameras found\n");
    return;
  }
  std::map<std::string, bool> enabled;
  if (!enable.empty() || !disable.empty()) {
    enabled = SetEnabled(data, listed, enable, disable);
  } else {
    try {
      auto s = store::Store::Open(data);
      for (const auto& c : store::Cameras(*s)) enabled[c.did] = c.enabled;
    } catch (const std::exception&) {
      // Without a readable store every camera counts as not enabled.
    }
  }
  std::vector<Row> rows;
  for (const auto& c : listed) {
    auto it = enabled.find(c.did);
    rows.push_back({c.did, c.region, c.ip, c.model, c.name, c.online, it != enabled.end() && it->second});
  }
  PrintTable(rows);
}

void Dump(Args args) {
  base::FlagSet flags("dump");
  std::string session_flag, data, did, out_flag, quality;
  std::chrono::milliseconds length{};
  flags.String("session", &session_flag, "", "Mi Home session file (default <data>/session.json)");
  worker::DataFlag(flags, &data);
  flags.String("did", &did, "", "camera DID (see \"tavrel cameras\")");
  flags.String("o", &out_flag, "", "output file (default <did>.h264 or .h265); play it with ffplay");
  flags.Duration("t", &length, std::chrono::seconds(10), "how long to record");
  flags.String("quality", &quality, "", "hd (default), sd, auto, or 0-5");
  ParseOrExit(flags, args);

  auto mi = RestoreMiHome(data, SessionPath(session_flag, data));
  const provider::Camera cam = FindCamera(*mi, did, "camera " + json::Json(did).dump() + " not found");
  std::printf("connecting to %s (%s) at %s...\n", cam.name.c_str(), cam.model.c_str(), cam.ip.c_str());
  std::fflush(stdout);

  // The frame handler runs on the stream's task; it alone writes the file
  // and the counters until the stream is closed.
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Error> failed;
  int fd = -1;
  uint64_t frames = 0, bytes = 0;
  auto tap = live::NewFrameTap([&](live::Frame f) {
    if (fd < 0) {
      if (!f.keyframe || failed) return;
      std::string lower = f.codec == "H265" ? "h265" : "h264";
      const std::string path = out_flag.empty() ? did + "." + lower : out_flag;
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) {
        std::lock_guard lock(mu);
        failed.emplace("open " + path + ": " + std::strerror(errno));
        cv.notify_all();
        return;
      }
      std::printf("recording %s to %s\n", lower.c_str(), path.c_str());
      std::fflush(stdout);
    }
    if (f.data && ::write(fd, f.data->data(), f.data->size()) == static_cast<ssize_t>(f.data->size())) {
      ++frames;
      bytes += f.data->size();
    }
  });
  provider::StreamOptions so;
  so.quality = quality;
  so.no_audio = true;
  auto stream = mi->Stream(cam, so);
  stream->AddConsumer(tap);

  // Ctrl+C ends the recording early; what was written stays.
  Interrupt interrupt;
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, interrupt.token(), length, [&] { return failed.has_value(); });
  }
  stream->Close();
  if (fd >= 0) ::close(fd);
  if (failed) throw *failed;
  if (frames == 0) throw Error("connected, but no video frames arrived");
  std::printf("%llu frames, %llu bytes\n", static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(bytes));
}

}  // namespace tavrel::cmd
