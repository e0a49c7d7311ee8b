// Test helper of the sample check: the face analyser's extraction behind an
// extractor that is not the analyser itself, so the check decodes an upload
// twice. Included by tests and the benchmark only.
#pragma once

#include <stop_token>

#include "vision/face/analyzer.h"
#include "vision/gallery/types.h"

namespace tavrel::worker::testing {

class Forwarding : public gallery::Extractor {
 public:
  explicit Forwarding(vision::face::Analyzer& a) : a_(a) {}
  gallery::Extraction Extract(std::stop_token stop, const gallery::Modality& m, const base::Bytes& b) override {
    return a_.Extract(stop, m, b);
  }
  gallery::ModelTag Model(const gallery::Modality& m) override { return a_.Model(m); }

 private:
  vision::face::Analyzer& a_;
};

}  // namespace tavrel::worker::testing
