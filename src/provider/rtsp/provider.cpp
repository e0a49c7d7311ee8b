#include "provider/rtsp/provider.h"

#include "provider/rtsp/producer.h"

namespace tavrel::provider::rtsp {
namespace {

TargetPolicy PolicyOf(const Options& o) {
  TargetPolicy p;
  p.allow_public = o.allow_public;
  p.own_ports = o.own_ports;
  return p;
}

CamerasOptions CamerasOf(const Options& o) {
  CamerasOptions c;
  c.store = o.store;
  c.policy = PolicyOf(o);
  c.clock = o.clock;
  c.probe = o.probe;
  c.resolve = o.resolve;
  c.profiles = o.profiles;
  return c;
}

}  // namespace

Provider::Provider(Options options) : opts_(std::move(options)), policy_(PolicyOf(opts_)), cameras_(CamerasOf(opts_)) {
  if (!opts_.dial)
    opts_.dial = [](const std::string& url, std::stop_token cancel) -> std::shared_ptr<live::Producer> {
      return RtspProducer::Open(url, std::move(cancel));
    };
  opts_.probe_net = WithDefaults(std::move(opts_.probe_net));
  opts_.discover_net = WithDefaults(std::move(opts_.discover_net));
}

provider::Info Provider::GetInfo() {
  return provider::Info{"rtsp", "RTSP / ONVIF", "manual", {"manual_cameras", "onvif", "sd_stream"}};
}

std::pair<std::vector<provider::Camera>, bool> Provider::Cameras() { return {cameras_.List(), true}; }

std::shared_ptr<live::Stream> Provider::Stream(const provider::Camera& camera, const provider::StreamOptions& options) {
  return live::Stream::New(
      [this, id = camera.did, quality = options.quality](std::stop_token cancel) {
        return DialCamera(id, quality, std::move(cancel));
      },
      options.stream);
}

std::shared_ptr<live::Producer> Provider::DialCamera(const std::string& camera_id, const std::string& quality,
                                                     std::stop_token cancel) {
  const DialTarget t = cameras_.Target(camera_id, quality);
  return opts_.dial(t.url, std::move(cancel));
}

provider::Camera Provider::Add(const provider::Connection& connection) { return cameras_.Add(connection); }

provider::Connection Provider::GetConnection(const std::string& camera_id) { return cameras_.Get(camera_id); }

void Provider::Remove(const std::string& camera_id) { cameras_.Remove(camera_id); }

provider::Camera Provider::Update(const std::string& camera_id, const provider::Connection& connection,
                                  const std::optional<std::string>& new_password) {
  return cameras_.Update(camera_id, connection, new_password);
}

std::string Provider::StreamFingerprint(const provider::Camera& camera) {
  return cameras_.StreamFingerprint(camera.did, camera.model);
}

std::vector<streamprobe::Level> Provider::StreamLevels(std::stop_token, const provider::Camera& camera) {
  std::vector<streamprobe::Level> out;
  for (const std::string& q : cameras_.StreamLevels(camera.did))
    out.push_back(streamprobe::Level{q, false});
  return out;
}

std::vector<Found> Provider::Discover(std::stop_token stop, const std::vector<std::string>& leave_out) {
  return rtsp::Discover(opts_.discover_net, opts_.allow_public, std::move(stop), leave_out);
}

ProbeResult Provider::ProbeCamera(std::stop_token stop, const std::string& brand, const std::string& host, int port,
                                  const std::string& user, const std::string& password) {
  std::lock_guard lock(probing_);
  return rtsp::ProbeCamera(opts_.probe_net, policy_, std::move(stop), brand, host, port, user, password);
}

}  // namespace tavrel::provider::rtsp
