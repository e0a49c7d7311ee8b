// Telling systemd how the service stands (sd_notify over $NOTIFY_SOCKET):
// a Type=notify unit counts as started once the worker is ready. Outside
// systemd both calls do nothing.
#pragma once

namespace tavrel::platform {

// The worker's listeners are open.
void NotifyReady();
// The worker is shutting down.
void NotifyStopping();

}  // namespace tavrel::platform
