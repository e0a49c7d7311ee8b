#include "vision/face/canvas_run.h"

#include "base/error.h"

namespace tavrel::vision::face {

std::unique_ptr<runtime::Session> OpenChecked(runtime::Runtime& rt, const std::string& path, const DetectorOptions& opt,
                                              std::map<std::string, int64_t> free_dims,
                                              const std::function<bool(const runtime::Session&)>& fits,
                                              const std::string& refusal) {
  runtime::SessionOptions so;
  so.provider = opt.provider;
  so.cache_dir = opt.cache_dir;
  so.free_dims = std::move(free_dims);
  std::unique_ptr<runtime::Session> s = runtime::NewSession(rt, path, so);
  if (!fits(*s)) {
    s->Close();
    throw Error(refusal);
  }
  return s;
}

std::vector<Detection> RunCanvas(
    runtime::Session& s, CanvasPool& pool, const img::RGB& pic, int64_t size, const PlaneFormat& fmt,
    const std::function<std::vector<Detection>(const std::vector<runtime::Tensor>&, const Fit&)>& decode) {
  const Fit fit = FitInto(pic.w(), pic.h(), size);
  std::unique_ptr<CanvasPlanes> canvas = pool.Take(size, fmt);
  canvas->Paint(pic, fit);
  const int64_t shape[] = {1, 3, size, size};
  std::vector<runtime::Tensor> out;
  try {
    out = s.Run({runtime::TensorRef(shape, canvas->planes())});
  } catch (...) {
    pool.Give(std::move(canvas));
    throw;
  }
  pool.Give(std::move(canvas));
  std::vector<Detection> found = decode(out, fit);
  s.Recycle(std::move(out));
  return found;
}

}  // namespace tavrel::vision::face
