#include "serve.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/version.h"
#include "devpage.h"
#include "logfile/writer.h"
#include "platform/keep_awake.h"
#include "platform/machine.h"
#include "platform/service_notify.h"
#include "release/marker.h"
#include "worker/admin/journal.h"
#include "worker/hub/errors.h"
#include "worker/hub/serve_flags.h"
#include "worker/worker.h"
#include "worker_exchange.h"

namespace tavrel::cmd {
namespace {

// A pending self-update is settled before anything else starts: a rolled
// back one is journalled and ends the command before any listener opens.
void SettleUpdate(const std::filesystem::path& data_dir) {
  auto r = release::Startup(data_dir, kVersion, platform::RunningProgram(), base::SystemClock());
  if (r.outcome != release::StartupOutcome::kRolledBack || !r.marker) return;
  worker::Journal(data_dir, "update.rollback", "worker", {r.marker->from, r.marker->to});
  if (r.error) throw Error("update to " + r.marker->to + " failed and rolling back failed too: " + r.error->what());
  throw Error("update to " + r.marker->to + " did not become healthy: the previous binary is back");
}

// Builds and runs workers until one ends for good. first runs once, after
// the first worker is built; when it throws, that worker is closed. The
// running worker is set in exchange while it runs.
void ServeLoop(std::stop_token stop, const worker::Config& config, const std::function<void()>& first,
               WorkerExchange& exchange) {
  for (bool first_pass = true;; first_pass = false) {
    auto w = worker::Worker::New(config);
    if (first_pass && first) first();
    exchange.Set(w.get());
    // Also when Run throws: the page never reaches a destroyed worker.
    struct Unset {
      WorkerExchange& e;
      ~Unset() { e.Set(nullptr); }
    } unset{exchange};
    // Under systemd the service counts as started once the listeners are
    // open; a worker that ends by itself then fails the service (exit 1)
    // and systemd restarts it.
    platform::NotifyReady();
    worker::RunEnd end = w->Run(stop);
    exchange.Set(nullptr);
    w.reset();
    if (end == worker::RunEnd::kReset) {
      log::Warn("reset done: starting over as a new, unpaired mini PC");
      continue;
    }
    if (end == worker::RunEnd::kRestart) {
      log::Warn("update installed: exiting so that the service manager starts the new binary");
      throw Error(worker::kErrRestart);
    }
    return;
  }
}

// Turns SIGINT and SIGTERM into a stop request for as long as it lives.
class SignalStop {
 public:
  SignalStop() {
    // The mask is set before any worker thread starts, so every thread
    // inherits it and only the waiter below ever takes these signals.
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    waiter_ = std::jthread([this](std::stop_token own) {
      int sig = 0;
      sigwait(&signals_, &sig);
      if (own.stop_requested()) return;
      log::Info("signal received: stopping", {{"signal", sig}});
      platform::NotifyStopping();
      stop_.request_stop();
    });
  }
  ~SignalStop() {
    // sigwait cannot watch a token: a signal sent to the waiter ends it.
    if (!stop_.stop_requested()) {
      waiter_.request_stop();
      pthread_kill(waiter_.native_handle(), SIGTERM);
    }
    waiter_.join();
  }
  std::stop_token token() const { return stop_.get_token(); }

 private:
  sigset_t signals_{};
  std::stop_source stop_;
  std::jthread waiter_;
};

}  // namespace

void Serve(Args args) {
  base::FlagSet flags("serve");
  worker::ServeFlags sf;
  sf.Define(flags);
  bool dev = false;
  int64_t dev_port = 8080;
  flags.Bool("dev", &dev, false, "DEVELOPMENT ONLY: also serve the old unauthenticated test page on 127.0.0.1");
  flags.Int("dev-port", &dev_port, 8080, "port of the -dev test page on 127.0.0.1");
  ParseOrExit(flags, args);
  if (dev && (dev_port < 0 || dev_port > 65535)) throw Error("-dev-port must be 0 to 65535");
  if (sf.data.empty()) throw Error("-data is required: no home directory to keep the data in");

  SettleUpdate(sf.data);

  std::optional<logfile::Writer> log_file;
  if (!sf.log_file.empty()) {
    try {
      log_file.emplace(logfile::Writer::Open(sf.log_file, logfile::kDefaultMaxBytes, logfile::kDefaultKeep));
    } catch (const std::exception& e) {
      throw Wrap("-log-file", e);
    }
    log::SetSink([&log_file](std::string_view line) { log_file->Write(line); });
  }
  // The log goes back to standard error before the file closes.
  struct RestoreSink {
    ~RestoreSink() { log::SetSink({}); }
  } restore_sink;

  std::unique_ptr<platform::KeepAwake> awake;
  if (sf.keep_awake) {
    try {
      awake = platform::KeepAwake::Start();
    } catch (const std::exception& e) {
      // Serving matters more than staying awake.
      log::Warn(std::string("keep-awake: ") + e.what());
    }
  }

  worker::Config config = sf.ToConfig();
  // In a terminal the setup code shows here; under the service manager
  // "tavrel pair" shows one.
  if (StdoutIsConsole()) {
    config.console = &std::cout;
    config.console_colour = true;
  }
  WorkerExchange exchange;
  std::unique_ptr<DevPage> page;
  std::function<void()> first;
  if (dev) {
    config.allow_insecure_cloud = true;
    first = [&] {
      const std::filesystem::path session = sf.session.empty() ? std::filesystem::path(sf.data) / "session.json"
                                                               : std::filesystem::path(sf.session);
      page = DevPage::Start(static_cast<uint16_t>(dev_port), sf.data, session,
                            [&exchange](std::shared_ptr<live::Stream> stream, std::string_view offer) {
                              return exchange.Exchange(std::move(stream), offer);
                            });
      std::printf("dev page: http://127.0.0.1:%u/?token=%s\n", page->port(), page->token().c_str());
      std::fflush(stdout);
    };
  }
  SignalStop signals;
  ServeLoop(signals.token(), config, first, exchange);
}

}  // namespace tavrel::cmd
