#include "analysis/vision_setup.h"

#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "vision/decode/find_ffmpeg.h"
#include "vision/models/catalog.h"

namespace tavrel::analysis {

namespace {

namespace fs = std::filesystem;
using vision::runtime::Runtime;

constexpr const char* kFetch = "run `tavrel models fetch`";
constexpr const char* kCacheDir = "coreml-cache";  // the cache folder keeps its name on every platform
constexpr float kPersonFinderScore = 0.4f;

// TAVREL_ORT_LIB is an administrator's setting that picks the code loaded
// into the hub: say which file once per process.
void NoteRuntimeLibrary(const std::string& lib) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const char* env = std::getenv("TAVREL_ORT_LIB");
    if (env != nullptr && *env != '\0' && lib == env)
      log::Info("analysis: ONNX Runtime from TAVREL_ORT_LIB", {{"path", lib}});
  });
}

// The first failing asset of `names` gives "models_missing".
void RequireFetched(const std::string& dir, std::initializer_list<std::string> names) {
  for (const std::string& name : names) {
    try {
      vision::models::Path(dir, name);
    } catch (const std::exception&) {
      throw Unavailable("models_missing", name + " is not fetched: " + kFetch);
    }
  }
}

// Whether the face model is known and every model the set-up needs is
// fetched, so that sessions will be opened.
bool ModelsReady(const VisionConfig& cfg) {
  try {
    RequireFetched(cfg.models_dir, {cfg.detector, cfg.face_detector, vision::face::SpecByName(cfg.face_model).asset});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The runtime of the library at lib; with keep false the library is only
// checked to load, and null is returned.
Runtime* OpenRuntime(const std::string& lib, bool keep) {
  try {
    if (keep) return &vision::runtime::Load(lib);
    vision::runtime::Probe(lib);
    return nullptr;
  } catch (const std::exception& e) {
    log::Warn("analysis: ONNX Runtime did not load", {{"path", lib}, log::Err(e)});
    throw Unavailable("runtime_error", "ONNX Runtime did not load from " + fs::path(lib).filename().string());
  }
}

}  // namespace

Unavailable::Unavailable(std::string reason, std::string detail)
    : Error("analysis unavailable: " + reason + ": " + detail),
      reason_(std::move(reason)),
      detail_(std::move(detail)) {}

std::string DetailOf(const std::exception& e) {
  if (const auto* u = dynamic_cast<const Unavailable*>(&e)) return u->detail();
  return e.what();
}

Vision::~Vision() { Close(); }

void Vision::Close() {
  faces.reset();  // holds references to the two below
  if (face_detector) face_detector->Close();
  if (face_embedder) face_embedder->Close();
  if (pose) pose->Close();
  {
    std::lock_guard lock(look_mu_);
    if (reid_owner_) reid_owner_->Close();
  }
  if (detector) detector->Close();
}

LookDescriber* Vision::GetLookDescriber() {
  // Without a pose estimator the describer still gives the appearance
  // vector and the colourless mark.
  std::call_once(look_once_, [&] { look_ = std::make_unique<LookDescriber>(pose.get()); });
  return look_.get();
}

bool Vision::LoadLook() {
  LookDescriber* d = GetLookDescriber();
  if (d->HasDeep()) return true;
  std::lock_guard lock(look_mu_);
  if (d->HasDeep()) return true;
  if (rt_ == nullptr) return false;
  try {
    vision::models::Path(models_dir_, vision::reid::kDefaultAsset);
    reid_owner_ =
        vision::reid::New(*rt_, models_dir_, "", parsed_provider_, (fs::path(models_dir_) / kCacheDir).string());
  } catch (const std::exception& e) {
    // Not fetched yet or not loadable: a later call tries again.
    log::Debug("analysis: appearance model not loaded", {log::Err(e)});
    return false;
  }
  d->reid_.store(reid_owner_.get(), std::memory_order_release);
  return true;
}

std::unique_ptr<Vision> LoadVision(const VisionConfig& in) {
  if (in.disabled) throw Unavailable("disabled", "analysis turned off");
  VisionConfig cfg = in;
  if (cfg.models_dir.empty()) cfg.models_dir = vision::models::DefaultDir();
  if (cfg.detector.empty()) cfg.detector = "yolox_s";
  if (cfg.face_detector.empty()) cfg.face_detector = "scrfd_10g";

  std::string ffmpeg;
  try {
    ffmpeg = decode::FindFFmpeg(cfg.ffmpeg);
  } catch (const std::exception&) {
    throw Unavailable("ffmpeg_missing", "install ffmpeg or set TAVREL_FFMPEG");
  }
  vision::runtime::Provider provider;
  try {
    provider = vision::runtime::ParseProvider(cfg.provider);
  } catch (const std::exception& e) {
    throw Unavailable("runtime_error", e.what());
  }
  std::string lib;
  try {
    lib = vision::models::RuntimeLibrary(cfg.models_dir);
  } catch (const std::exception&) {
    throw Unavailable("runtime_missing", kFetch);
  }
  NoteRuntimeLibrary(lib);
  // A hub whose models are not fetched fails below and opens no session:
  // it keeps none of the library's code and data (some 5 MiB).
  Runtime* rt = OpenRuntime(lib, ModelsReady(cfg));
  vision::face::EmbedderSpec spec;
  try {
    spec = vision::face::SpecByName(cfg.face_model);
  } catch (const std::exception& e) {
    throw Unavailable("model_error", e.what());
  }
  RequireFetched(cfg.models_dir, {cfg.detector, cfg.face_detector, spec.asset});
  if (rt == nullptr) rt = OpenRuntime(lib, true);  // fetched since the check above

  // From here every failure closes what was opened: the Vision owns it.
  std::unique_ptr<Vision> v(new Vision());
  v->rt_ = rt;
  v->parsed_provider_ = provider;
  v->models_dir_ = cfg.models_dir;
  v->ffmpeg = ffmpeg;
  const std::string cache = (fs::path(cfg.models_dir) / kCacheDir).string();
  try {
    vision::detect::Options opt;
    opt.provider = provider;
    opt.cache_dir = cache;
    v->detector = vision::detect::New(*rt, vision::models::Path(cfg.models_dir, cfg.detector), opt);
  } catch (const std::exception& e) {
    throw Unavailable("model_error", "detector: " + DetailOf(e));
  }
  try {
    v->face_detector = vision::face::OpenDetector(*rt, cfg.models_dir, cfg.face_detector);
  } catch (const std::exception& e) {
    throw Unavailable("model_error", "face detector: " + DetailOf(e));
  }
  try {
    v->face_embedder = vision::face::NewEmbedder(*rt, cfg.models_dir, provider, cache, false, false, spec);
  } catch (const std::exception& e) {
    throw Unavailable("model_error", "face embedder: " + DetailOf(e));
  }
  v->faces = vision::face::NewAnalyzer(*v->face_detector, *v->face_embedder);
  vision::detect::Detector* det = v->detector.get();
  v->faces->set_persons(
      [det](const img::RGB& pic) { return det->PersonBoxes(vision::runtime::Context{}, pic, kPersonFinderScore); });
  v->provider = det->provider();
  v->runtime = rt->Version();

  if (cfg.pose == "off") {
    v->pose_why = "pose_off";
    return v;
  }
  const std::string asset = cfg.pose.empty() ? "rtmpose_t" : cfg.pose;
  try {
    vision::models::Path(cfg.models_dir, asset);
  } catch (const std::exception& e) {
    v->pose_why = "pose_model_missing";
    log::Info("analysis: pose model missing", {{"asset", asset}});
    return v;
  }
  try {
    v->pose = vision::pose::New(*rt, cfg.models_dir, asset, provider, cache);
  } catch (const std::exception& e) {
    v->pose_why = "pose_model_error";
    log::Warn("analysis: pose model not loaded", {{"asset", asset}, log::Err(e)});
  }
  return v;
}

}  // namespace tavrel::analysis
