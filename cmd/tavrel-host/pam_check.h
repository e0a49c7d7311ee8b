// The password check of the reset prompt: the current user's password
// through PAM (authentication, then the account's state). The password
// never leaves this check and is never logged.
#pragma once

#include <string>

#include "secret.h"

namespace tavrel::host {

// The name of the account the host runs as; empty when unknown.
std::string CurrentUserName();

// True when `service` accepts user with password and the account may log
// in now (pam_authenticate, then pam_acct_mgmt). Any failure, including a
// missing service, is false. Blocks; call off the main loop.
bool PamCheck(const std::string& service, const std::string& user, const Secret& password);

}  // namespace tavrel::host
