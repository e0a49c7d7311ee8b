// Fuzz entry point: sample bytes from outside through the face extractor,
// on the tiny test models (a detector that always places one face, the
// test embedder, and a person finder that places one person around it), for
// a source with the pre-aligned path, one with the person gate and one
// without. A thrown tavrel::Error is an answer; anything else is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/error.h"
#include "vision/face/analyzer.h"
#include "vision/face/scrfd.h"
#include "vision/gallery/source.h"
#include "vision/runtime/runtime_testing.h"

namespace {

using namespace tavrel::vision;

struct Models {
  std::unique_ptr<face::FaceDetector> det;
  std::unique_ptr<face::Embedder> emb;
  std::unique_ptr<face::Analyzer> analyzer;

  Models() {
    const std::string ort = runtime::testing::OrtLibrary();
    if (ort.empty()) {
      fprintf(stderr, "%s\n", runtime::testing::MissingOrt().c_str());
      std::abort();
    }
    runtime::Runtime& rt = runtime::Load(ort);
    const std::string dir = runtime::testing::ModelDir(TAVREL_TESTDATA "/make_models.py").string();
    det = face::NewSCRFD(rt, dir + "/scrfd_face_a.onnx", "scrfd_10g");
    emb = face::NewEmbedder(rt, dir, "cpu", "", false, false, face::SpecByName(""));
    analyzer = face::NewAnalyzer(*det, *emb);
    analyzer->set_persons([](const tavrel::img::RGB& pic) {
      return std::vector<tavrel::img::Rect>{{0, 0, float(pic.w()), float(pic.h())}};
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Models m;
  const tavrel::base::Bytes bytes(data, data + size);
  for (const char* source : {"phone", "tag", "camera"}) {
    tavrel::gallery::WithSource scope(source);
    try {
      const auto x = m.analyzer->Extract({}, "face", bytes);
      // Vectors come only with a usable face.
      if (!x.reason.empty() && !x.embeddings.empty()) std::abort();
    } catch (const tavrel::Error&) {
    }
  }
  return 0;
}
