// An inference session: one model loaded into ONNX Runtime on one execution
// provider.
//
// NewSession picks the provider (named, or "auto"), falls back to the CPU
// with a recorded reason when the accelerator cannot take the model, and
// describes the model's inputs and outputs. Run checks input shapes, hands
// the inputs to the library without copying and copies every output into a
// pooled buffer, so no library memory outlives a run. Run may be called by
// many tasks at once; Close waits for runs in progress. Errors are
// tavrel::Error with "runtime: ..." or "onnxruntime: ..." texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "vision/runtime/buffer_pool.h"
#include "vision/runtime/runtime.h"
#include "vision/runtime/stats.h"
#include "vision/runtime/tensor.h"

namespace tavrel::vision::runtime {

// An execution provider name: "cpu", "auto", "coreml", "directml" or
// "openvino". "auto" is resolved when a session is created.
using Provider = std::string;

// "" gives "auto"; the five names are returned as they are (exact); any
// other text throws "runtime: unknown execution provider \"x\"".
Provider ParseProvider(const std::string& text);

// "directml" when the listed providers include DirectML, else "cpu".
Provider AutoProvider(const std::vector<std::string>& listed);
// The provider a session given provider runs on first: "" and "auto" become
// the runtime's choice, other names stay.
Provider Resolve(const Runtime& rt, const Provider& provider);
// True when the runtime's "auto" is an accelerator.
bool HasAccelerator(const Runtime& rt);

// A tensor that stands in for the model's initializer of the same name. The
// library reads it where it lies and keeps no copy.
struct Initializer {
  std::string name;
  int elem = 0;  // ONNX element type
  std::vector<int64_t> shape;
  std::span<const std::byte> bytes;
};

struct SessionOptions {
  Provider provider{};                                  // "" means "auto"
  std::map<std::string, std::string> provider_options{};  // over the defaults
  int threads = 0;                                    // own intra-op threads; 0: the shared pool
  std::map<std::string, int64_t> free_dims{};          // values of named free dimensions
  std::string cache_dir{};                             // root of compiled CoreML models; "" = none
  std::map<std::string, std::string> config{};         // session config entries, over the defaults
  // Initializers given in place of the model's (CPU only); keep owns their
  // bytes and is held until the session closes.
  std::vector<Initializer> initializers{};
  std::shared_ptr<const void> keep{};
};

// A model as the library optimised it on the CPU for some options, with
// every initializer of 1 KiB or more moved out to weights. The model names
// weights_name as the file of those initializers' data, so it opens only
// with initializers given for all of them.
struct OptimizedModel {
  std::string model, weights, weights_name;
};

// The 16 lower-case hex digits naming the CoreML cache folder of a model:
// the start of SHA-256 over the model bytes and the sorted "name=value"
// free-dimension entries joined with ",".
std::string CoreMLCacheKey(std::string_view model, const std::map<std::string, int64_t>& free_dims);

class Session {
 public:
  ~Session();  // closes
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One tensor per model input in model order; returns one per output in
  // model order, their data from the session's pool (give them back with
  // Recycle when done).
  std::vector<Tensor> Run(std::span<const TensorRef> inputs);
  std::vector<Tensor> Run(std::initializer_list<TensorRef> inputs) { return Run(std::span(inputs.begin(), inputs.size())); }
  // Run, after which the CPU arena hands back to the system what the run's
  // intermediate tensors took, for a run made once (a warm-up at start): an
  // idle hub would otherwise keep a run's worth of memory for good. On
  // another provider, a plain Run.
  std::vector<Tensor> RunAndRelease(std::span<const TensorRef> inputs);

  // Releases the native session after runs in progress end; later runs fail
  // with "runtime: session is closed". A second call does nothing.
  void Close();

  const Provider& provider() const { return provider_; }
  // Why the session fell back to the CPU; "" when it did not.
  const std::string& FallbackReason() const { return fallback_; }
  const std::vector<TensorInfo>& Inputs() const { return inputs_; }
  const std::vector<TensorInfo>& Outputs() const { return outputs_; }
  const std::string& name() const { return name_; }
  Stats GetStats() const { return stats_.Snapshot(); }

  // Gives output data back to the pool; the caller must not touch it again.
  void Recycle(std::vector<Tensor>&& outputs);
  BufferPool& Buffers() { return bufs_; }

 private:
  friend std::unique_ptr<Session> NewSession(Runtime& rt, const std::string& path, const SessionOptions& opt);
  friend OptimizedModel Optimize(Runtime& rt, const std::string& path, const SessionOptions& opt);
  friend std::unique_ptr<Session> NewOptimizedSession(Runtime& rt, const std::string& name, const std::string& model,
                                                      const std::string& weights_name, std::string_view weights,
                                                      const SessionOptions& opt);
  // How Create builds the native session beyond the options.
  struct Build {
    bool optimise = true;   // false: the model was optimised already
    std::string save_path;  // where the optimised model goes; "" = nowhere
    std::string weights_name;         // the model's weights file, written or read
    std::string_view weights_file{};  // its bytes, when read
  };
  explicit Session(Runtime& rt) : rt_(rt) {}
  void Create(const std::string& model, const Provider& provider, const SessionOptions& opt, const Build& build);
  std::vector<TensorInfo> Describe(bool inputs);
  std::vector<Tensor> RunWith(std::span<const TensorRef> inputs, const ort::RunOptions* options);
  void ReleaseNative();
  void Register();

  Runtime& rt_;
  // The given initializers' values and bytes, which the native session reads.
  std::vector<ort::Value*> given_;
  std::shared_ptr<const void> keep_;
  ort::Session* ptr_ = nullptr;
  std::string name_;
  Provider provider_;
  std::string fallback_;
  std::vector<TensorInfo> inputs_, outputs_;
  std::vector<const char*> in_ptrs_, out_ptrs_;  // point into inputs_/outputs_ names
  std::shared_mutex close_mu_;
  bool closed_ = false;
  Recorder stats_;
  BufferPool bufs_;
};

// Opens the model file at path on the runtime. Throws "runtime: read model:
// ..." or "runtime: <path>: <error of the last attempt>".
std::unique_ptr<Session> NewSession(Runtime& rt, const std::string& path, const SessionOptions& opt = {});

// The model at path optimised for opt on the CPU, whatever opt's provider:
// the work of opening it, without a session left open. Throws as NewSession.
OptimizedModel Optimize(Runtime& rt, const std::string& path, const SessionOptions& opt = {});
// A CPU session of an optimised model, run as it is: the same computation as
// a NewSession on the options the model was optimised for. weights are the
// bytes of the model's weights file weights_name, which opt.keep must hold;
// opt's initializers stand in for its tensors without a copy. name is the
// session's name. Throws "runtime: <name>: <error>".
std::unique_ptr<Session> NewOptimizedSession(Runtime& rt, const std::string& name, const std::string& model,
                                             const std::string& weights_name, std::string_view weights,
                                             const SessionOptions& opt);

}  // namespace tavrel::vision::runtime
