#include "platform/keep_awake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/error.h"

namespace tavrel::platform {
namespace {

Error BusError(std::string_view what, int rc, const sd_bus_error* err) {
  std::string text = "logind: " + std::string(what) + ": ";
  text += err != nullptr && sd_bus_error_is_set(err) && err->message != nullptr ? err->message : std::strerror(-rc);
  return Error(text);
}

}  // namespace

std::unique_ptr<KeepAwake> KeepAwake::Start() {
  sd_bus* bus = nullptr;
  int rc = sd_bus_open_system(&bus);
  if (rc < 0) throw BusError("system bus", rc, nullptr);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                          "Inhibit", &err, &reply, "ssss", "sleep", "Tavrelon", "the worker is running", "block");
  int fd = -1;
  if (rc >= 0) {
    int bus_fd = -1;
    rc = sd_bus_message_read(reply, "h", &bus_fd);
    // The message owns its descriptor: keep a copy of our own.
    if (rc >= 0) fd = fcntl(bus_fd, F_DUPFD_CLOEXEC, 3);
    if (rc >= 0 && fd < 0) rc = -errno;
  }
  Error failure = BusError("Inhibit", rc, &err);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
  if (fd < 0) throw failure;
  return std::unique_ptr<KeepAwake>(new KeepAwake(fd));
}

KeepAwake::~KeepAwake() { close(fd_); }

}  // namespace tavrel::platform
