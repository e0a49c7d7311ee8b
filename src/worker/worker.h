// The worker: the hub itself. It owns the store, the hub identity and TLS
// certificate, the camera providers, the media port and the two TLS
// listeners for as long as it runs.
//
// New builds it in a fixed order; what each step makes is owned by the
// worker as it is made, so a step that throws releases everything made
// before it (listeners, the media port, providers, the store). Run serves
// until the run is stopped, a server fails or a factory reset comes; every
// background task of a run belongs to one task group that Run stops and
// joins (bounded) before it closes the worker and wipes anything. A worker
// is run at most once and is closed by Run, or by its destructor when it
// never runs.
//
// Threads: New, Run and the destructor belong to the caller's thread; the
// handlers, Reset and the accessors may run on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/encoding.h"
#include "httpserver/handler.h"
#include "httpserver/listener.h"
#include "httpserver/tls.h"
#include "store/store.h"
#include "worker/config.h"
#include "worker/reset.h"
#include "worker/task_group.h"

namespace tavrel::cloud {
class Identity;
}
namespace tavrel::webrtc {
class MediaPort;
}
namespace tavrel::provider::rtsp {
class Provider;
}
namespace tavrel::httpserver {
class Server;
}

namespace tavrel::worker {

// Left in the data directory by a factory reset that was answered but not
// yet carried out; the wipe removes it last, and New finding it finishes
// the wipe first. Holds the via of the reset.
inline constexpr std::string_view kResetMarker = "reset-pending";

// How Run ended when it did not fail.
enum class RunEnd {
  kStopped,  // the run's stop token; nothing else to do
  kReset,    // a factory reset wiped the data directory: build a new worker
  kRestart,  // an update was installed: end the process
};

class Worker {
 public:
  // Builds the worker. Throws the first step's error (the store, the
  // identity, the certificate, the pairing row, a listener: "worker:
  // refusing to listen on public address ..." and the bind errors of
  // httpserver::Listen) after releasing what earlier steps made. A data
  // directory holding kResetMarker is wiped first; when that fails New
  // throws kErrResetIncomplete.
  static std::unique_ptr<Worker> New(Config config);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Serves until stop, a factory reset, an update restart or a failing
  // server, then shuts down (3 s grace for requests in flight), stops and
  // joins its tasks and closes the worker. After a factory reset it also
  // wipes the data directory and writes the factory journal entry. Throws
  // the server's error, or kErrResetIncomplete when the wipe fails. Call
  // once.
  RunEnd Run(std::stop_token stop);

  // Performs a reset level (see reset.h). Throws kErrBadReset for a wrong
  // confirmation or level; a failing step throws its error with the result
  // filled as far as the level's lists go.
  ResetResult Reset(const ResetRequest& request, std::string_view via);

  // The hub's display name: the store's "name", else the host name without
  // one trailing ".local" (when longer than five characters), else
  // "Mini PC".
  std::string Name();
  const std::string& WorkerId() const;
  bool Paired() const { return owner_.load() != nullptr; }
  // The API listener's client check: only the owner's device key passes
  // while paired; nothing passes while unpaired. Throws nothing.
  bool VerifyClient(const httpserver::ClientCertificate& cert) const;
  // The SNTP verdict: nothing before a check or after a failed one.
  std::optional<bool> ClockSynced() const;
  // Records a system event in the store; a failure is only logged.
  void SystemEvent(std::string_view kind, std::string_view did, std::string_view detail);
  // Appends to the admin journal with the worker's clock; a failure is
  // only logged ("admin journal not written").
  void JournalEntry(std::string_view action, std::string_view level, std::string_view via,
                    std::vector<std::string> detail);

  const Config& config() const { return cfg_; }
  store::Store& store() { return *store_; }
  // The addresses the listeners are bound to ("[::]:8444").
  std::string PairAddress() const { return pair_address_; }
  std::string ApiAddress() const { return api_address_; }

 private:
  explicit Worker(Config config);

  // Handlers of the API listener.
  void HandleStatus(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleRename(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleReset(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Marks the data directory for the wipe, keeps the via and fires the
  // reset signal, waking Run and every loop; at most once, later calls do
  // nothing. Throws when the mark cannot be written (nothing is fired).
  void AskFactoryReset(std::string_view via);
  // Resets the pairing row to unpaired and drops the owner.
  void ResetOwner(ResetResult& result);

  void ClockLoop(std::stop_token stop);
  // Closes listeners, the media port, the providers and the store, in that
  // order; once.
  void Close();

  Config cfg_;
  base::Clock& clock_;
  int64_t started_ms_ = 0;

  // Made by New, in step order; released in reverse when a step throws.
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<provider::rtsp::Provider> rtsp_;
  std::shared_ptr<const cloud::Identity> identity_;
  store::TlsCertificate cert_;
  base::Bytes cert_hash_;  // SHA-256 of the leaf certificate's DER
  std::unique_ptr<webrtc::MediaPort> media_;
  httpserver::Listener pair_ln_;
  httpserver::Listener api_ln_;
  std::string pair_address_, api_address_;

  // The owner's device key (an uncompressed EC point); null while unpaired.
  std::atomic<std::shared_ptr<const base::Bytes>> owner_;

  base::Signal reset_;
  base::Signal restart_;
  std::mutex reset_via_mu_;
  std::string reset_via_;  // guarded by reset_via_mu_

  // The worker lock: only reads or swaps map entries, never closes, dials
  // or waits while held.
  std::mutex mu_;
  std::map<std::string, bool> online_;  // guarded by mu_: last online flag per camera

  // -1 absent, 0 false, 1 true.
  std::atomic<int> clock_synced_{-1};

  // Run's state: the servers and what ends the wait.
  std::shared_ptr<httpserver::Server> pair_server_;
  std::shared_ptr<httpserver::Server> api_server_;
  std::mutex run_mu_;
  std::condition_variable_any run_cv_;
  std::string server_error_;  // guarded by run_mu_
  bool closed_ = false;

  // Last, so it is destroyed first: no task outlives what it uses.
  TaskGroup tasks_;
};

}  // namespace tavrel::worker
