#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

namespace tavrel::platform {

void NotifyReady() { sd_notify(0, "READY=1"); }
void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace tavrel::platform
