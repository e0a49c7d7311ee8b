#include "vision/models/catalog.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "base/error.h"

namespace tavrel::vision::models {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoRuntime =
    "models: no pinned ONNX Runtime build for this platform; install it and set TAVREL_ORT_LIB";

Asset Row(std::string name, std::string file, int64_t size, std::string url, std::string source, std::string sha,
          std::string member, std::string member_sha, bool optional, std::string license, std::string code_license,
          std::string commercial, std::string use) {
  Asset a;
  a.name = std::move(name);
  a.file = std::move(file);
  a.size = size;
  a.url = std::move(url);
  a.source = std::move(source);
  a.sha256 = std::move(sha);
  a.member = std::move(member);
  a.member_sha256 = std::move(member_sha);
  a.optional = optional;
  a.license = std::move(license);
  a.code_license = std::move(code_license);
  a.commercial = std::move(commercial);
  a.use = std::move(use);
  return a;
}

std::vector<Asset> Models() {
  const std::string mmpose = "https://download.openmmlab.com/mmpose/v1/projects/rtmposev1/rtmposev1-onnx.zip";
  const std::string mmpose_page = "https://github.com/open-mmlab/mmpose/tree/main/projects/rtmpose";
  const std::string insight = "https://github.com/deepinsight/insightface/releases/download/v0.7/";
  const std::string insight_page = "https://github.com/deepinsight/insightface/tree/master/python-package";
  const std::string yolox = "https://github.com/Megvii-BaseDetection/YOLOX/releases/download/0.1.1rc0/";
  const std::string yolox_page = "https://github.com/Megvii-BaseDetection/YOLOX";
  const std::string zoo = "https://github.com/opencv/opencv_zoo/raw/main/models/";
  const std::string adaface = "https://huggingface.co/minchul/cvlface_adaface_ir101_webface12m/resolve/main/model.onnx";
  const std::string adaface_page = "https://github.com/mk-minchul/CVLface";
  const std::string r50_zip_sha = "80ffe37d8a5940d59a7384c201a2a38d4741f2f3c51eef46ebb28218a7b0ca2f";
  const std::string nc = "LicenseRef-InsightFace-NonCommercial-Research";

  std::vector<Asset> rows = {
      Row("rtmpose_t", "rtmpose_t_body7_256x192.onnx", 12547710, mmpose, mmpose_page,
          "937003a70832d9cc34ea16927f504792f3133e92dda1b9c626236bbbe9e805cb",
          "20230831/rtmpose_onnx/rtmpose-t_simcc-body7_pt-body7_420e-256x192-026a1439_20230504/end2end.onnx",
          "a6c2f6a3896a4d51131d14d7a80a3d08b50f559af5a58a45d5b098aef510a70f", false, "Apache-2.0", "Apache-2.0",
          "unclear", "17 body keypoints, RTMPose-t 256×192 (check-in gesture, docs/CHECKIN.md §9.5)"),
      Row("rtmpose_s", "rtmpose_s_body7_256x192.onnx", 20496303, mmpose, mmpose_page,
          "7673922e531014906ca4f0f239b7e233b740146a10b632deaa2a28d45470d802",
          "20230831/rtmpose_onnx/rtmpose-s_simcc-body7_pt-body7_420e-256x192-acd4a1ef_20230504/end2end.onnx",
          "9aeb635b83f86aea45cf45d85798f7eba1a162de8e0d721c44e54fe5eebaf47d", true, "Apache-2.0", "Apache-2.0",
          "unclear", "17 body keypoints, RTMPose-s 256×192 (more accurate, slower)"),
      Row("dinov2_s", "dinov2_small.onnx", 88532934, "https://huggingface.co/onnx-community/dinov2-small/resolve/main/onnx/model.onnx",
          "https://github.com/facebookresearch/dinov2", "f22797eabf810a75e41de68d378541ebea372122b25c4ce3ef25ff618250c20a",
          "", "", true, "Apache-2.0", "Apache-2.0", "yes",
          "person appearance vectors (body samples, same-day re-identification), DINOv2 ViT-S/14, self-supervised on "
          "LVD-142M: no Re-ID dataset (docs/RECOGNITION.md §11)"),
      Row("yolox_s", "yolox_s.onnx", 35858002, yolox + "yolox_s.onnx", yolox_page,
          "c5c2d13e59ae883e6af3b45daea64af4833a4951c92d116ec270d9ddbe998063", "", "", false, "Apache-2.0",
          "Apache-2.0", "yes", "person and vehicle detector (default)"),
      Row("yolox_tiny", "yolox_tiny.onnx", 20219662, yolox + "yolox_tiny.onnx", yolox_page,
          "427cc366d34e27ff7a03e2899b5e3671425c262ea2291f88bb942bc1cc70b0f7", "", "", true, "Apache-2.0",
          "Apache-2.0", "yes", "person and vehicle detector for slow machines"),
      Row("yunet", "face_detection_yunet_2023mar.onnx", 232589,
          zoo + "face_detection_yunet/face_detection_yunet_2023mar.onnx", "https://github.com/opencv/opencv_zoo",
          "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4", "", "", false, "MIT", "MIT", "yes",
          "face detector with five landmarks (small)"),
      Row("sface", "face_recognition_sface_2021dec.onnx", 38696353,
          zoo + "face_recognition_sface/face_recognition_sface_2021dec.onnx", "https://github.com/opencv/opencv_zoo",
          "0ba9fbfa01b5270c96627c4ef784da859931e02f04419c829e83484087c34e79", "", "", true, "Apache-2.0",
          "Apache-2.0", "unclear", "face embedding, 128-d, small; weights Apache-2.0 but trained on research-only datasets"),
      Row("auraface", "auraface_glintr100.onnx", 260694151, "https://huggingface.co/fal/AuraFace-v1/resolve/main/glintr100.onnx",
          "https://huggingface.co/fal/AuraFace-v1", "a7933ea5330113b01c9b60351d8f4c33003f145d8470ac5f0e52ee2effe25c60",
          "", "", true, "Apache-2.0", "Apache-2.0", "yes",
          "face embedding, 512-d, ResNet-100, fal (training data not published)"),
      Row("scrfd_10g", "scrfd_10g_bnkps.onnx", 288621354, insight + "buffalo_l.zip", insight_page, r50_zip_sha,
          "det_10g.onnx", "5838f7fe053675b1c7a08b633df49e7af5495cee0493c7dcf6697200b85b5b91", false, nc, "MIT", "no",
          "face detector with five landmarks, SCRFD-10GF (InsightFace buffalo_l)"),
      Row("scrfd_2.5g", "scrfd_2.5g_bnkps.onnx", 275951529, insight + "buffalo_m.zip", insight_page,
          "d98264bd8f2dc75cbc2ddce2a14e636e02bb857b3051c234b737bf3b614edca9", "buffalo_m/det_2.5g.onnx",
          "041f73f47371333d1d17a6fee6c8ab4e6aecabefe398ff32cca4e2d5eaee0af9", true, nc, "MIT", "no",
          "face detector with five landmarks, SCRFD-2.5GF (InsightFace buffalo_m)"),
      Row("arcface_r50", "arcface_w600k_r50.onnx", 288621354, insight + "buffalo_l.zip", insight_page, r50_zip_sha,
          "w600k_r50.onnx", "4c06341c33c2ca1f86781dab0e829f88ad5b64be9fba56e56bc9ebdefc619e43", true, nc, "MIT", "no",
          "face embedding, 512-d, ArcFace ResNet-50 on WebFace600K (InsightFace buffalo_l)"),
      Row("arcface_r100", "arcface_glint360k_r100.onnx", 360662982, insight + "antelopev2.zip", insight_page,
          "8e182f14fc6e80b3bfa375b33eb6cff7ee05d8ef7633e738d1c89021dcf0c5c5", "antelopev2/glintr100.onnx",
          "4ab1d6435d639628a6f3e5008dd4f929edf4c4124b1a7169e1048f9fef534cdf", true, nc, "MIT", "no",
          "face embedding, 512-d, ArcFace ResNet-100 on Glint360K (InsightFace antelopev2)"),
      Row("adaface_ir101", "adaface_ir101_webface12m.onnx", 260701576, adaface, adaface_page,
          "6168ed3961838a871e706e8e5ebbf963de2821ecb3f64da9d5c3fd373cc80c65", "", "", false,
          "LicenseRef-None-Follow-Dataset", "MIT", "unclear", "face embedding, 512-d, AdaFace IR-101 on WebFace12M (CVLFace weights)"),
      Row("adaface_ir101_fp16", "adaface_ir101_webface12m_fp16.onnx", 130423721, adaface, adaface_page,
          "64f0df1e97628cdb07f732d7f96ee311618929528e62877e06592e3dbf8d0c9d", "", "", false,
          "LicenseRef-None-Follow-Dataset", "MIT", "unclear", "AdaFace IR-101 with float16 weights, used on CoreML when present"),
      Row("edgeface_base", "edgeface_base.onnx", 73084324, "", "https://github.com/otroshi/edgeface",
          "cfb52d643b184ac8be7da59974be61e733114452df28b7c03cc7e3a3f354b724", "", "", true, "CC-BY-NC-SA-4.0",
          "BSD-3-Clause", "no", "face embedding, 512-d, EdgeFace-Base (converted from the Idiap checkpoint)"),
  };
  rows[13].fp16_of = "adaface_ir101";
  rows[14].convert = "edgeface_base {dir}";
  return rows;
}

// The runtime builds, keyed by operating system and processor: each a
// release wheel (a zip archive) whose member is the library.
struct RuntimePin {
  std::string_view key, file, member, sha256, wheel;
  int64_t size;
};
constexpr RuntimePin kRuntimePins[] = {
    {"darwin/arm64", "libonnxruntime.1.32.0.dylib", "onnxruntime/capi/libonnxruntime.1.32.0.dylib",
     "27bf5dad46355a8a435c9c4e1556464d99ca834ea44e0f452909712068b8821b", "macosx_13_0_arm64", 22518865},
    {"linux/amd64", "libonnxruntime.so.1.32.0", "onnxruntime/capi/libonnxruntime.so.1.32.0",
     "02ea12a28c069ea8510093d95a7f6ff8126bfd9fc5c0d3381c03b80fb2b424ba", "manylinux_2_27_x86_64", 27780404},
    {"linux/arm64", "libonnxruntime.so.1.32.0", "onnxruntime/capi/libonnxruntime.so.1.32.0",
     "54d02baff2df38777b4c3cc7af326406fe8b8a48f54720f4c446d2d327920a79", "manylinux_2_27_aarch64", 23195811},
    {"windows/amd64", "onnxruntime.1.32.0.dll", "onnxruntime/capi/onnxruntime.dll",
     "c7f9aa98036ba2a47aa041a4a8c6d0a1f7bfe1bde44c131dcd15ce334f2f148d", "win_amd64", 16697937},
    {"windows/arm64", "onnxruntime.1.32.0.dll", "onnxruntime/capi/onnxruntime.dll",
     "29e4b0fdd3bea834ace358bd8c48641266ec327f730363ab0ab5d0ca574d38fe", "win_arm64", 16030922},
};

constexpr std::string_view kPlatform =
#if defined(__linux__) && defined(__x86_64__)
    "linux/amd64";
#elif defined(__linux__) && defined(__aarch64__)
    "linux/arm64";
#elif defined(__APPLE__) && defined(__aarch64__)
    "darwin/arm64";
#else
    "";
#endif

std::optional<Asset> PlatformRuntime() {
  for (const RuntimePin& pin : kRuntimePins) {
    if (pin.key != kPlatform) continue;
    Asset a;
    a.name = "onnxruntime";
    a.file = pin.file;
    a.size = pin.size;
    a.sha256 = pin.sha256;
    a.member = pin.member;
    a.url = fmt::format("https://files.pythonhosted.org/packages/source/o/onnxruntime/onnxruntime-{}-cp312-cp312-{}.whl",
                        kRuntimeVersion, pin.wheel);
    a.license = "MIT";
    a.code_license = "MIT";
    a.commercial = "yes";
    a.source = fmt::format("https://github.com/microsoft/onnxruntime/releases/tag/v{}", kRuntimeVersion);
    a.use = "inference runtime (shared library, loaded at run time)";
    return a;
  }
  return std::nullopt;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

const std::vector<Asset>& Catalog() {
  static const std::vector<Asset> catalog = [] {
    std::vector<Asset> rows = Models();
    if (auto rt = PlatformRuntime()) rows.push_back(*rt);
    return rows;
  }();
  return catalog;
}

Asset RuntimeAsset() {
  auto rt = PlatformRuntime();
  if (!rt) throw Error(kNoRuntime);
  return *rt;
}

std::optional<Asset> Lookup(const std::string& name) {
  for (const Asset& a : Catalog())
    if (a.name == name) return a;
  return std::nullopt;
}

std::string DefaultDir() {
  if (std::string dir = Env("TAVREL_MODELS"); !dir.empty()) return dir;
  fs::path cache;
  if (std::string xdg = Env("XDG_CACHE_HOME"); !xdg.empty()) {
    cache = xdg;
  } else if (std::string home = Env("HOME"); !home.empty()) {
    cache = fs::path(home) / ".cache";
  } else {
    cache = fs::temp_directory_path();
  }
  return (cache / "tavrel" / "models").string();
}

std::string Path(const std::string& dir, const std::string& name) {
  auto asset = Lookup(name);
  if (!asset) throw Error(fmt::format("models: unknown asset {:?}", name));
  const fs::path path = fs::path(dir) / asset->file;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    throw Error(fmt::format("models: {} is not in {} (run `tavrel models fetch`)", asset->file, dir));
  }
  return path.string();
}

std::string RuntimeLibrary(const std::string& dir) {
  if (std::string lib = Env("TAVREL_ORT_LIB"); !lib.empty()) return lib;
  RuntimeAsset();
  return Path(dir, "onnxruntime");
}

}  // namespace tavrel::vision::models
