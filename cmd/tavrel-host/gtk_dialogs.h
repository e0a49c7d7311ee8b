// The host's dialogs. Main loop only; each returns when the user is done.
#pragma once

#include <optional>
#include <string>

#include "secret.h"

typedef struct _GtkWindow GtkWindow;

namespace tavrel::host {

// A folder picker that may create folders: the path, empty when cancelled.
std::string RunFolderPicker(GtkWindow* parent);
// A save dialog proposing the name: the path, empty when cancelled.
std::string RunSaveDialog(GtkWindow* parent, const std::string& proposed_name);
// A password dialog captioned "Tavrelon Host" with the message: the
// password, nothing when cancelled. The entry's text is cleared before the
// dialog goes.
std::optional<Secret> RunPasswordDialog(const std::string& message);

}  // namespace tavrel::host
