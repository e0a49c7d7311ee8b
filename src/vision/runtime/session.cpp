#include "vision/runtime/session.h"

#include <fmt/format.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "base/error.h"
#include "base/files.h"

namespace tavrel::vision::runtime {
namespace {

struct ProviderRow {
  std::string_view provider, append, listed;
};
constexpr ProviderRow kProviders[] = {
    {"coreml", "CoreML", "CoreMLExecutionProvider"},
    {"directml", "DML", "DmlExecutionProvider"},
    {"openvino", "OpenVINO", "OpenVINOExecutionProvider"},
};

const ProviderRow* FindProvider(std::string_view name) {
  for (const auto& row : kProviders)
    if (row.provider == name) return &row;
  return nullptr;
}

std::string ReadModel(const std::string& path) {
  std::optional<std::string> model;
  try {
    model = base::ReadFile(path);
  } catch (const std::exception& e) {
    throw Wrap("runtime: read model", e);
  }
  if (!model) throw Error(fmt::format("runtime: read model: {}: no such file", path));
  return std::move(*model);
}

// Releases the library's values in a list when it goes (null ones skipped).
struct ReleaseValues {
  const ort::Api& f;
  std::vector<ort::Value*>& v;
  ~ReleaseValues() {
    for (ort::Value* x : v)
      if (x) f.releaseValue(x);
  }
};

// A file in memory, which the library writes through its /proc path.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
    if (fd_ < 0) throw Error(fmt::format("runtime: memfd_create: {}", std::strerror(errno)));
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int fd() const { return fd_; }
  std::string Path() const { return fmt::format("/proc/self/fd/{}", fd_); }
  // Exactly the file's size, as the weights are kept for a session's life.
  std::string Read() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) throw Error(fmt::format("runtime: fstat: {}", std::strerror(errno)));
    std::string bytes(size_t(st.st_size), '\0');
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = pread(fd_, bytes.data() + done, bytes.size() - done, off_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw Error(fmt::format("runtime: read the optimised model: {}", n < 0 ? std::strerror(errno) : "short"));
      done += size_t(n);
    }
    return bytes;
  }

 private:
  int fd_;
};

int64_t Product(std::span<const int64_t> shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// The element type and dimensions of a tensor type.
void ReadTensorInfo(const Runtime& rt, const ort::TensorInfo* info, int& elem, std::vector<int64_t>& shape) {
  rt.Check(rt.f().elementType(info, &elem));
  size_t rank = 0;
  rt.Check(rt.f().dimCount(info, &rank));
  shape.assign(rank, 0);
  if (rank > 0) rt.Check(rt.f().dims(info, shape.data(), rank));
}

}  // namespace

Provider ParseProvider(const std::string& text) {
  if (text.empty()) return "auto";
  if (text == "cpu" || text == "auto" || FindProvider(text)) return text;
  throw Error(fmt::format("runtime: unknown execution provider {:?}", text));
}

Provider AutoProvider(const std::vector<std::string>& listed) {
  const auto* dml = FindProvider("directml");
  return std::find(listed.begin(), listed.end(), dml->listed) != listed.end() ? "directml" : "cpu";
}

Provider Resolve(const Runtime& rt, const Provider& provider) {
  return provider.empty() || provider == "auto" ? AutoProvider(rt.Providers()) : provider;
}

bool HasAccelerator(const Runtime& rt) { return AutoProvider(rt.Providers()) != "cpu"; }

std::string CoreMLCacheKey(std::string_view model, const std::map<std::string, int64_t>& free_dims) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : free_dims) entries.push_back(fmt::format("{}={}", name, value));
  std::sort(entries.begin(), entries.end());
  const std::string joined = fmt::format("{}", fmt::join(entries, ","));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) ||
      !EVP_DigestUpdate(ctx.get(), model.data(), model.size()) ||
      !EVP_DigestUpdate(ctx.get(), joined.data(), joined.size()) || !EVP_DigestFinal_ex(ctx.get(), digest, &len)) {
    throw Error("runtime: SHA-256 failed");
  }
  return base::HexEncode(std::span(digest, 8));
}

std::unique_ptr<Session> NewSession(Runtime& rt, const std::string& path, const SessionOptions& opt) {
  const std::string model = ReadModel(path);
  if (model.empty()) throw Error(fmt::format("runtime: {}: model file is empty", path));
  const Provider provider = Resolve(rt, opt.provider);

  std::unique_ptr<Session> s(new Session(rt));
  std::string failure;
  try {
    s->Create(model, provider, opt, {});
  } catch (const Error& first) {
    if (provider == "cpu") throw Wrap(fmt::format("runtime: {}", path), first);
    failure = first.what();
    try {
      s->Create(model, "cpu", opt, {});
    } catch (const Error& second) {
      throw Wrap(fmt::format("runtime: {}", path), second);
    }
    s->fallback_ = failure;
  }
  s->name_ = path;
  s->Register();
  // Parsing a model leaves the heap with as much again as its weights,
  // freed but kept by the allocator; a hub that opens a dozen models would
  // hold it for good.
  malloc_trim(0);
  return s;
}

OptimizedModel Optimize(Runtime& rt, const std::string& path, const SessionOptions& opt) {
  const std::string model = ReadModel(path);
  if (model.empty()) throw Error(fmt::format("runtime: {}: model file is empty", path));
  const MemoryFile out("model"), weights("weights");
  OptimizedModel optimized;
  // The library places the weights file beside the model: both are in /proc/self/fd.
  optimized.weights_name = std::to_string(weights.fd());
  {
    Session s(rt);
    try {
      s.Create(model, "cpu", opt,
               {.optimise = true, .save_path = out.Path(), .weights_name = optimized.weights_name, .weights_file = {}});
    } catch (const Error& e) {
      throw Wrap(fmt::format("runtime: {}", path), e);
    }
  }
  optimized.model = out.Read();
  optimized.weights = weights.Read();
  malloc_trim(0);
  return optimized;
}

std::unique_ptr<Session> NewOptimizedSession(Runtime& rt, const std::string& name, const std::string& model,
                                             const std::string& weights_name, std::string_view weights,
                                             const SessionOptions& opt) {
  std::unique_ptr<Session> s(new Session(rt));
  try {
    s->Create(model, "cpu", opt,
              {.optimise = false, .save_path = {}, .weights_name = weights_name, .weights_file = weights});
  } catch (const Error& e) {
    throw Wrap(fmt::format("runtime: {}", name), e);
  }
  s->name_ = name;
  s->Register();
  malloc_trim(0);
  return s;
}

void Session::Create(const std::string& model, const Provider& provider, const SessionOptions& opt,
                     const Build& build) {
  const ort::Api& f = rt_.f();
  ort::SessionOptions* so = nullptr;
  rt_.Check(f.createSessionOptions(&so));
  std::unique_ptr<ort::SessionOptions, void (*)(ort::SessionOptions*)> release(so, f.releaseSessionOpts);

  constexpr int kAllOptimisations = 99, kNoOptimisation = 0;
  rt_.Check(f.setGraphOptLevel(so, build.optimise ? kAllOptimisations : kNoOptimisation));
  if (!build.save_path.empty()) {
    rt_.Check(f.setOptimizedModelPath(so, build.save_path.c_str()));
    rt_.Check(
        f.addConfigEntry(so, "session.optimized_model_external_initializers_file_name", build.weights_name.c_str()));
  }
  // A session with a thread count of its own keeps its own pools; every
  // other one runs on the environment's shared pools.
  if (opt.threads > 0) {
    rt_.Check(f.setIntraOpThreads(so, opt.threads));
  } else {
    rt_.Check(f.disablePerSessionThreads(so));
  }
  std::map<std::string, std::string> config = {
      {"session.intra_op.allow_spinning", "0"},
      {"session.inter_op.allow_spinning", "0"},
      // Weights exactly as large as they are: the arena would round each
      // growth up to a power of two and keep the slack for the session's life.
      {"session.use_device_allocator_for_initializers", "1"},
      // Intermediate tensors in the environment's one arena.
      {"session.use_env_allocators", "1"},
  };
  for (const auto& [k, v] : opt.config) config[k] = v;
  for (const auto& [k, v] : config) rt_.Check(f.addConfigEntry(so, k.c_str(), v.c_str()));
  for (const auto& [k, v] : opt.free_dims) rt_.Check(f.addFreeDimOverride(so, k.c_str(), v));
  if (!build.weights_file.empty()) {
    // The library checks the weights file the model names even for the
    // initializers given; a model from memory has no folder to find it in.
    if (f.addMemoryFiles == nullptr) {
      throw Error(fmt::format("ONNX Runtime {} takes no weights from memory", rt_.Version()));
    }
    const char* names[] = {build.weights_name.c_str()};
    // Only read; the C signature is not const.
    char* buffers[] = {const_cast<char*>(build.weights_file.data())};
    const size_t lengths[] = {build.weights_file.size()};
    rt_.Check(f.addMemoryFiles(so, names, buffers, lengths, 1));
  }
  std::vector<ort::Value*> given;
  ReleaseValues release_given{f, given};
  for (const Initializer& init : opt.initializers) {
    ort::Value* value = nullptr;
    // The library only reads initializers; its C signature is not const.
    rt_.Check(f.createTensor(rt_.mem_info(), const_cast<std::byte*>(init.bytes.data()), init.bytes.size(),
                             init.shape.data(), init.shape.size(), init.elem, &value));
    given.push_back(value);
    rt_.Check(f.addInitializer(so, init.name.c_str(), value));
  }

  if (provider != "cpu") {
    const ProviderRow* row = FindProvider(provider);
    if (row == nullptr) throw Error(fmt::format("unknown execution provider {:?}", provider));
    std::map<std::string, std::string> po;
    if (provider == "coreml") {
      po["ModelFormat"] = "MLProgram";
      if (!opt.cache_dir.empty()) {
        const auto dir = std::filesystem::path(opt.cache_dir) / CoreMLCacheKey(model, opt.free_dims);
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        if (!ec) po["ModelCacheDirectory"] = dir.string();
      }
    }
    for (const auto& [k, v] : opt.provider_options) po[k] = v;
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : po) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    try {
      rt_.Check(f.appendProvider(so, std::string(row->append).c_str(), keys.data(), values.data(), keys.size()));
    } catch (const Error& e) {
      throw Wrap(fmt::format("provider {}", provider), e);
    }
  }

  ort::Session* native = nullptr;
  try {
    rt_.Check(f.createSession(rt_.env(), model.data(), model.size(), so, &native));
  } catch (const Error& e) {
    throw Wrap(fmt::format("provider {}", provider), e);
  }
  ReleaseNative();
  ptr_ = native;
  given_.swap(given);
  keep_ = opt.keep;
  try {
    inputs_ = Describe(true);
    outputs_ = Describe(false);
  } catch (...) {
    ReleaseNative();
    throw;
  }
  if (inputs_.empty() || outputs_.empty()) {
    ReleaseNative();
    throw Error("runtime: model has no inputs or no outputs");
  }
  in_ptrs_.clear();
  out_ptrs_.clear();
  for (const auto& in : inputs_) in_ptrs_.push_back(in.name.c_str());
  for (const auto& out : outputs_) out_ptrs_.push_back(out.name.c_str());
  provider_ = provider;
}

std::vector<TensorInfo> Session::Describe(bool inputs) {
  const ort::Api& f = rt_.f();
  size_t count = 0;
  rt_.Check((inputs ? f.inputCount : f.outputCount)(ptr_, &count));
  std::vector<TensorInfo> infos(count);
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    rt_.Check((inputs ? f.inputName : f.outputName)(ptr_, i, rt_.alloc(), &name));
    infos[i].name = name ? name : "";
    rt_.Check(f.allocatorFree(rt_.alloc(), name));
    ort::TypeInfo* type = nullptr;
    rt_.Check((inputs ? f.inputTypeInfo : f.outputTypeInfo)(ptr_, i, &type));
    std::unique_ptr<ort::TypeInfo, void (*)(ort::TypeInfo*)> release(type, f.releaseType);
    const ort::TensorInfo* tensor = nullptr;
    rt_.Check(f.castTensorInfo(type, &tensor));
    if (tensor == nullptr) continue;  // not a tensor: empty shape, not float
    int elem = 0;
    ReadTensorInfo(rt_, tensor, elem, infos[i].shape);
    infos[i].is_float = elem == ort::kFloat;
  }
  return infos;
}

void Session::Register() {
  std::lock_guard lock(rt_.mu_);
  rt_.sessions_.insert(this);
}

void Session::ReleaseNative() {
  if (ptr_ != nullptr) rt_.f().releaseSession(ptr_);
  ptr_ = nullptr;
  for (ort::Value* x : given_) rt_.f().releaseValue(x);
  given_.clear();
}

std::vector<Tensor> Session::Run(std::span<const TensorRef> in) { return RunWith(in, nullptr); }

std::vector<Tensor> Session::RunAndRelease(std::span<const TensorRef> in) {
  // Only the CPU provider is known to keep its tensors in the arena alone;
  // an accelerator's session runs as it always did.
  if (provider_ != "cpu") return Run(in);
  const ort::Api& f = rt_.f();
  ort::RunOptions* options = nullptr;
  rt_.Check(f.createRunOptions(&options));
  std::unique_ptr<ort::RunOptions, void (*)(ort::RunOptions*)> release(options, f.releaseRunOptions);
  rt_.Check(f.addRunConfigEntry(options, "memory.enable_memory_arena_shrinkage", "cpu:0"));
  return RunWith(in, options);
}

std::vector<Tensor> Session::RunWith(std::span<const TensorRef> in, const ort::RunOptions* options) {
  if (in.size() != inputs_.size()) {
    throw Error(fmt::format("runtime: model takes {} inputs, got {}", inputs_.size(), in.size()));
  }
  std::shared_lock lock(close_mu_);
  if (closed_) throw Error("runtime: session is closed");
  const auto start = std::chrono::steady_clock::now();
  const uint64_t items = in[0].shape.empty() ? 1 : static_cast<uint64_t>(std::max<int64_t>(in[0].shape[0], 0));

  const ort::Api& f = rt_.f();
  std::vector<ort::Value*> values(in.size() + outputs_.size(), nullptr);
  ReleaseValues release{f, values};
  ort::Value** in_values = values.data();
  ort::Value** out_values = values.data() + in.size();

  for (size_t i = 0; i < in.size(); ++i) {
    const TensorRef& t = in[i];
    if (t.shape.empty()) throw Error(fmt::format("runtime: input {}: rank 0 is not supported", i));
    if (t.data.empty() || Product(t.shape) != static_cast<int64_t>(t.data.size())) {
      throw Error(fmt::format("runtime: input {}: shape {} does not match {} values", i, FormatShape(t.shape),
                              t.data.size()));
    }
  }
  std::vector<Tensor> outs(outputs_.size());
  try {
    for (size_t i = 0; i < in.size(); ++i) {
      const TensorRef& t = in[i];
      // The library only reads inputs; its C signature is not const.
      rt_.Check(f.createTensor(rt_.mem_info(), const_cast<float*>(t.data.data()), t.data.size_bytes(),
                               t.shape.data(), t.shape.size(), ort::kFloat, &in_values[i]));
    }
    rt_.Check(f.run(ptr_, options, in_ptrs_.data(), in_values, in.size(), out_ptrs_.data(), out_ptrs_.size(),
                    out_values));
    for (size_t k = 0; k < outputs_.size(); ++k) {
      ort::TensorInfo* info = nullptr;
      rt_.Check(f.tensorShape(out_values[k], &info));
      int elem = 0;
      std::unique_ptr<ort::TensorInfo, void (*)(ort::TensorInfo*)> release_info(info, f.releaseShapeInfo);
      ReadTensorInfo(rt_, info, elem, outs[k].shape);
      if (elem != ort::kFloat) throw Error(fmt::format("runtime: output {:?} is not float32", outputs_[k].name));
      const int64_t count = Product(outs[k].shape);
      outs[k].data = bufs_.Take(static_cast<size_t>(std::max<int64_t>(count, 0)));
      if (count > 0) {
        void* data = nullptr;
        rt_.Check(f.tensorData(out_values[k], &data));
        std::memcpy(outs[k].data.data(), data, static_cast<size_t>(count) * sizeof(float));
      }
    }
  } catch (...) {
    stats_.Fail();
    Recycle(std::move(outs));
    throw;
  }
  stats_.Record(std::chrono::steady_clock::now() - start, items);
  return outs;
}

void Session::Recycle(std::vector<Tensor>&& outputs) {
  for (Tensor& t : outputs) bufs_.Give(std::move(t.data));
  outputs.clear();
}

void Session::Close() {
  std::unique_lock lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  ReleaseNative();
  keep_.reset();
  std::lock_guard set_lock(rt_.mu_);
  rt_.sessions_.erase(this);
}

Session::~Session() { Close(); }

}  // namespace tavrel::vision::runtime
