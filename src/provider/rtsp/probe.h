// Finding out how to reach a camera the owner is adding: given a brand, a
// host and optionally a port and credentials, try the brand's ONVIF ports and
// RTSP paths and answer with the stream URLs found (never holding user
// info), their codecs, the device's names and a suggested camera name, or
// one of the fixed failures below that the app can act on.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "provider/rtsp/address.h"
#include "provider/rtsp/onvif.h"
#include "provider/rtsp/sdp.h"

namespace tavrel::provider::rtsp {

inline constexpr Sentinel kErrWrongPassword{"rtsp: the camera did not accept the user name or password"};
inline constexpr Sentinel kErrUnreachable{"rtsp: nothing answers at this address"};
inline constexpr Sentinel kErrNoStream{"rtsp: no stream at the brand's paths"};
inline constexpr Sentinel kErrRTSPOff{"rtsp: the camera's RTSP is off"};

inline constexpr std::chrono::milliseconds kProbeTime{12'000};
// The RTSP client's time-out per step while probing, and the whole wait for
// the DESCRIBE reply after connecting.
inline constexpr std::chrono::milliseconds kDescribeTimeout{3'000};
inline constexpr std::chrono::milliseconds kDescribeWait{4'000};

struct StreamInfo {
  std::string codec;
  int width = 0, height = 0;
};

struct ProbeResult {
  std::string brand, host, url, sd_url;
  StreamInfo main;
  std::optional<StreamInfo> sub;
  std::string manufacturer, model, name, source;
};

json::Json ProbeResultJson(const ProbeResult& r);

// The network operations of a probe; each can be replaced (tests).
struct ProbeNet {
  // TCP reachability of host:port (default: a 2 s connection attempt).
  std::function<bool(const std::string& host, uint16_t port)> reachable;
  // DESCRIBE of an rtsp URL (with credentials): the first video codec. It
  // gives up when the probe's deadline passes or its stop is requested.
  std::function<StreamInfo(const Deadline&, const std::string& url)> describe;
  // ONVIF device information and stream URIs.
  std::function<OnvifDevice(const Deadline&, const std::string& device_url, const std::string& user,
                            const std::string& password)>
      onvif;
};

// The defaults of ProbeNet's empty members.
ProbeNet WithDefaults(ProbeNet net);
bool TcpReachable(const std::string& ip, uint16_t port, std::chrono::milliseconds timeout);
// Connects (each step bounded by kDescribeTimeout) and waits at most
// kDescribeWait for the DESCRIBE reply, never past `d`: "rtsp: describe
// host:port: timeout" when the time ran out, kErrStopped when d's stop was
// requested, "rtsp: no video" when the camera describes no video.
StreamInfo DescribeStream(const Deadline& d, const std::string& url);
// The codec's name and, for H.264 and H.265, the picture size from the SPS
// of its format parameters (0 when there is none).
StreamInfo CodecInfo(const SdpCodec& codec);

// One probe. `port` 0 means the brand's RTSP port. Invalid input throws
// Invalid; the target check throws as CheckTarget does. Callers serialise
// probes (one at a time per provider).
ProbeResult ProbeCamera(const ProbeNet& net, const TargetPolicy& policy, std::stop_token stop,
                        const std::string& brand_id, const std::string& host, int port, const std::string& user,
                        const std::string& password);

// "host must be an IP address or a host name" unless the text is one;
// brackets and IPv4-mapped forms are normalised.
std::string ProbeHost(std::string_view text);
// An RTSP URI of a device re-pointed at the probed host; empty when unusable.
std::string SameHost(std::string_view uri, std::string_view host);

}  // namespace tavrel::provider::rtsp
