// The live probe of a Mi Home camera: its specification, its cloud
// properties, and over its MISS connection the speaker and (when asked) the
// motor, judged by pictures before and after each step. A failed step is a
// step that is not ok; the probe itself never fails.
//
// Runs on the caller's thread, step after step; time comes from the clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "provider/mihome/client.h"
#include "provider/mihome/miss/client.h"
#include "provider/mihome/spec.h"
#include "provider/provider.h"

namespace tavrel::provider::mihome {

// What a probe works through; tests give fakes.
struct ProbeSeams {
  // The model's specification (unforced); throws when there is none.
  std::function<std::shared_ptr<const Spec>(std::stop_token)> spec;
  // The capabilities as known before the probe (after `spec` ran).
  std::function<Capabilities()> capabilities;
  // Reads cloud properties; null when the session cannot.
  PropReader* props = nullptr;
  // The MISS connection's commands; absent when it takes none.
  struct Control {
    std::function<miss::ExchangeResult(std::stop_token)> probe_speaker;
    std::function<miss::ExchangeResult(std::stop_token, int operation)> motor;
    std::string talk_codec;
    bool audio_from_camera = false;
  };
  std::optional<Control> control;
  base::Clock* clock = &base::SystemClock();
};

ProbeReport RunProbe(std::stop_token stop, const Camera& camera, const ProbeSeams& seams, const ProbeOptions& options);

}  // namespace tavrel::provider::mihome
