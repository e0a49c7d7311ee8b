#include "vision/runtime/ort_api.h"

#include <cstring>

namespace tavrel::vision::runtime::ort {
namespace {

// Copies the function pointer at `place` of the table into `fn`.
template <typename Fn>
void Take(const void* table, size_t place, Fn& fn) {
  const auto* entries = static_cast<void* const*>(table);
  void* entry = entries[place];
  static_assert(sizeof(fn) == sizeof(entry));
  std::memcpy(&fn, &entry, sizeof(fn));
}

}  // namespace

void Bind(const void* table, Api& a) {
  Take(table, 2, a.getErrorMessage);
  Take(table, 93, a.releaseStatus);
  Take(table, 3, a.createEnv);
  Take(table, 119, a.createEnvWithGlobalThreadPools);
  Take(table, 121, a.createThreadingOptions);
  Take(table, 122, a.releaseThreadingOptions);
  Take(table, 147, a.setGlobalIntraOpThreads);
  Take(table, 148, a.setGlobalInterOpThreads);
  Take(table, 149, a.setGlobalSpinControl);
  Take(table, 156, a.createArenaCfg);
  Take(table, 157, a.releaseArenaCfg);
  Take(table, 144, a.createAndRegisterAllocator);
  Take(table, 78, a.getDefaultAllocator);
  Take(table, 69, a.createCPUMemoryInfo);
  Take(table, 76, a.allocatorFree);
  Take(table, 125, a.getProviders);
  Take(table, 126, a.releaseProviders);
  Take(table, 10, a.createSessionOptions);
  Take(table, 23, a.setGraphOptLevel);
  Take(table, 11, a.setOptimizedModelPath);
  Take(table, 150, a.addInitializer);
  Take(table, 24, a.setIntraOpThreads);
  Take(table, 120, a.disablePerSessionThreads);
  Take(table, 124, a.addFreeDimOverride);
  Take(table, 130, a.addConfigEntry);
  Take(table, 216, a.appendProvider);
  Take(table, 100, a.releaseSessionOpts);
  Take(table, 8, a.createSession);
  Take(table, 95, a.releaseSession);
  Take(table, 30, a.inputCount);
  Take(table, 31, a.outputCount);
  Take(table, 36, a.inputName);
  Take(table, 37, a.outputName);
  Take(table, 33, a.inputTypeInfo);
  Take(table, 34, a.outputTypeInfo);
  Take(table, 55, a.castTensorInfo);
  Take(table, 98, a.releaseType);
  Take(table, 60, a.elementType);
  Take(table, 61, a.dimCount);
  Take(table, 62, a.dims);
  Take(table, 49, a.createTensor);
  Take(table, 51, a.tensorData);
  Take(table, 65, a.tensorShape);
  Take(table, 99, a.releaseShapeInfo);
  Take(table, 96, a.releaseValue);
  Take(table, 9, a.run);
  Take(table, 39, a.createRunOptions);
  Take(table, 165, a.addRunConfigEntry);
  Take(table, 97, a.releaseRunOptions);
}

void BindMemoryFiles(const void* table, Api& a) { Take(table, 279, a.addMemoryFiles); }

}  // namespace tavrel::vision::runtime::ort
