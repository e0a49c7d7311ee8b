#include "serve.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "worker/errors.h"
#include "worker/worker.h"

namespace tavrel::cmd {
namespace {

// The clock check's server; any public NTP pool name would do.
constexpr const char* kNtpServer = "pool.ntp.org";

worker::Config DefaultConfig() {
  worker::Config c;
  c.rtc.listen = ":8555";
  c.ntp_server = kNtpServer;
  c.port_mapping = true;
  c.stream_probe = true;
  return c;
}

// Builds and runs workers until one ends for good.
void ServeLoop(std::stop_token stop, const worker::Config& config) {
  for (;;) {
    auto w = worker::Worker::New(config);
    worker::RunEnd end = w->Run(stop);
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

}  // namespace

int Serve(int, char**) {
  // SIGINT and SIGTERM go to one waiting thread, never to a worker thread;
  // the mask is set before any thread starts, so every thread inherits it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::stop_source stop;
  std::jthread waiter([&](std::stop_token own) {
    // sigwait cannot watch the token; SIGTERM sent to ourselves below ends
    // it when serving ends first.
    int sig = 0;
    sigwait(&signals, &sig);
    if (!own.stop_requested()) log::Info("signal received: stopping", {{"signal", sig}});
    stop.request_stop();
  });

  int status = 0;
  try {
    ServeLoop(stop.get_token(), DefaultConfig());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    status = 1;
  }
  if (!stop.stop_requested()) {
    waiter.request_stop();
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  return status;
}

}  // namespace tavrel::cmd
