#include <fmt/format.h>

#include "base/error.h"
#include "vision/face/detection.h"
#include "vision/face/scrfd.h"
#include "vision/face/yunet.h"
#include "vision/models/catalog.h"

namespace tavrel::vision::face {

std::unique_ptr<FaceDetector> OpenDetector(runtime::Runtime& rt, const std::string& models_dir, const std::string& name,
                                           const DetectorOptions& opt) {
  const std::string model = name.empty() ? "scrfd_10g" : name;
  const std::string path = models::Path(models_dir, model);
  if (model == "yunet") return NewDetector(rt, path, opt);
  if (model == "scrfd_10g" || model == "scrfd_2.5g") return NewSCRFD(rt, path, model, opt);
  throw Error(fmt::format("face: unknown face detector \"{}\"", model));
}

}  // namespace tavrel::vision::face
