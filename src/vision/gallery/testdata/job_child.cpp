// An enrolment job in a process of its own, for the kill test: opens the
// gallery in argv[1], adds one person with 20 samples, starts their
// enrolment and prints "job <id>", then each extraction as "extract
// <sample text>", slowly, until it is killed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "vision/gallery/extractor_testing.h"
#include "vision/gallery/store.h"

using namespace tavrel;
using namespace tavrel::gallery;

namespace {

class SlowExtractor : public ScriptedExtractor {
 public:
  Extraction Extract(std::stop_token stop, const Modality& m, const base::Bytes& original) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("extract %s\n", std::string(original.begin(), original.end()).c_str());
    std::fflush(stdout);
    return ScriptedExtractor::Extract(stop, m, original);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  SlowExtractor ext;
  StoreOptions o;
  o.extractor = &ext;
  auto store = Store::Open(argv[1], base::Bytes(kKeyBytes, 7), o);
  const std::string p = store->CreatePerson("Ann", true).id;
  for (int i = 0; i < 20; ++i) {
    const std::string t = "p1-" + std::to_string(i);
    store->AddSample(p, "face", {reinterpret_cast<const uint8_t*>(t.data()), t.size()}, "phone", "");
  }
  std::printf("job %s\n", store->StartEnrollment(p, {}).id.c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
