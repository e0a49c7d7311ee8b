// The ONNX Runtime C functions the hub calls, bound by hand from the API
// table that OrtGetApiBase hands out (no ONNX Runtime header, no link).
// Internal to the runtime package: other code goes through Runtime, Session
// and Batcher.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::vision::runtime::ort {

// Opaque handles of the library.
struct Status;
struct Env;
struct Allocator;
struct MemoryInfo;
struct SessionOptions;
struct Session;
struct TypeInfo;
struct TensorInfo;
struct Value;
struct RunOptions;
struct ThreadingOptions;
struct ArenaCfg;

// The C API level the binding needs.
inline constexpr uint32_t kApiLevel = 17;
// The level from which the library takes external data files from memory.
inline constexpr uint32_t kMemoryFilesLevel = 18;
// ONNX tensor element types used here.
inline constexpr int kFloat = 1;

// The record OrtGetApiBase returns: the API table for a level, and the
// library's version text.
struct ApiBase {
  const void* (*get_api)(uint32_t level);
  const char* (*get_version)();
};
using GetApiBaseFn = const ApiBase* (*)();

// The bound functions. Each is taken from the table place noted beside it;
// a function returning Status* returns null on success.
struct Api {
  const char* (*getErrorMessage)(const Status*);                                    // 2
  void (*releaseStatus)(Status*);                                                   // 93
  Status* (*createEnv)(int severity, const char* logid, Env** out);                 // 3
  Status* (*createEnvWithGlobalThreadPools)(int severity, const char* logid, const ThreadingOptions*,
                                            Env** out);                             // 119
  Status* (*createThreadingOptions)(ThreadingOptions** out);                        // 121
  void (*releaseThreadingOptions)(ThreadingOptions*);                               // 122
  Status* (*setGlobalIntraOpThreads)(ThreadingOptions*, int threads);               // 147
  Status* (*setGlobalInterOpThreads)(ThreadingOptions*, int threads);               // 148
  Status* (*setGlobalSpinControl)(ThreadingOptions*, int allow_spinning);           // 149
  Status* (*createArenaCfg)(size_t max_mem, int extend_strategy, int initial_chunk, int max_dead_per_chunk,
                            ArenaCfg** out);                                        // 156
  void (*releaseArenaCfg)(ArenaCfg*);                                               // 157
  Status* (*createAndRegisterAllocator)(Env*, const MemoryInfo*, const ArenaCfg*);  // 144
  Status* (*getDefaultAllocator)(Allocator** out);                                  // 78
  Status* (*createCPUMemoryInfo)(int alloc_type, int mem_type, MemoryInfo** out);   // 69
  Status* (*allocatorFree)(Allocator*, void* p);                                    // 76
  Status* (*getProviders)(char*** out, int* count);                                 // 125
  Status* (*releaseProviders)(char** list, int count);                              // 126
  Status* (*createSessionOptions)(SessionOptions** out);                            // 10
  Status* (*setGraphOptLevel)(SessionOptions*, int level);                          // 23
  Status* (*setOptimizedModelPath)(SessionOptions*, const char* path);              // 11
  Status* (*addInitializer)(SessionOptions*, const char* name, const Value* value); // 150
  Status* (*setIntraOpThreads)(SessionOptions*, int threads);                       // 24
  Status* (*disablePerSessionThreads)(SessionOptions*);                             // 120
  Status* (*addFreeDimOverride)(SessionOptions*, const char* name, int64_t value);  // 124
  Status* (*addConfigEntry)(SessionOptions*, const char* key, const char* value);   // 130
  Status* (*appendProvider)(SessionOptions*, const char* name, const char* const* keys,
                            const char* const* values, size_t count);               // 216
  void (*releaseSessionOpts)(SessionOptions*);                                      // 100
  Status* (*createSession)(const Env*, const void* model, size_t len, const SessionOptions*,
                           Session** out);                                          // 8
  void (*releaseSession)(Session*);                                                 // 95
  Status* (*inputCount)(const Session*, size_t* out);                               // 30
  Status* (*outputCount)(const Session*, size_t* out);                              // 31
  Status* (*inputName)(const Session*, size_t index, Allocator*, char** out);       // 36
  Status* (*outputName)(const Session*, size_t index, Allocator*, char** out);      // 37
  Status* (*inputTypeInfo)(const Session*, size_t index, TypeInfo** out);           // 33
  Status* (*outputTypeInfo)(const Session*, size_t index, TypeInfo** out);          // 34
  Status* (*castTensorInfo)(const TypeInfo*, const TensorInfo** out);               // 55
  void (*releaseType)(TypeInfo*);                                                   // 98
  Status* (*elementType)(const TensorInfo*, int* out);                              // 60
  Status* (*dimCount)(const TensorInfo*, size_t* out);                              // 61
  Status* (*dims)(const TensorInfo*, int64_t* out, size_t count);                   // 62
  Status* (*createTensor)(const MemoryInfo*, void* data, size_t bytes, const int64_t* shape,
                          size_t rank, int elem, Value** out);                      // 49
  Status* (*tensorData)(Value*, void** out);                                        // 51
  Status* (*tensorShape)(const Value*, TensorInfo** out);                           // 65
  void (*releaseShapeInfo)(TensorInfo*);                                            // 99
  void (*releaseValue)(Value*);                                                     // 96
  Status* (*run)(Session*, const RunOptions*, const char* const* in_names, const Value* const* in,
                 size_t in_count, const char* const* out_names, size_t out_count,
                 Value** out);                                                      // 9
  Status* (*createRunOptions)(RunOptions** out);                                    // 39
  Status* (*addRunConfigEntry)(RunOptions*, const char* key, const char* value);    // 165
  void (*releaseRunOptions)(RunOptions*);                                           // 97
  // Null when the library is older than kMemoryFilesLevel.
  Status* (*addMemoryFiles)(SessionOptions*, const char* const* names, char* const* buffers, const size_t* lengths,
                            size_t count);                                          // 279
};

// Fills every entry of api from the table (an array of function pointers)
// but those of later levels.
void Bind(const void* table, Api& api);
// Fills the entries of kMemoryFilesLevel, from a table of that level.
void BindMemoryFiles(const void* table, Api& api);

}  // namespace tavrel::vision::runtime::ort
