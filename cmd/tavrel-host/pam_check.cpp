#include "pam_check.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tavrel::host {
namespace {

// Answers every hidden-input question with the password; anything else
// gets an empty answer. PAM frees the answers (and the module wipes its
// copy of the password).
int Converse(int n, const pam_message** msgs, pam_response** out, void* data) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* password = static_cast<const Secret*>(data);
  auto* replies = static_cast<pam_response*>(calloc(n, sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    if (msgs[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      replies[i].resp = strdup(password->view().c_str());
    } else if (msgs[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      replies[i].resp = strdup("");
    }
    if ((msgs[i]->msg_style == PAM_PROMPT_ECHO_OFF || msgs[i]->msg_style == PAM_PROMPT_ECHO_ON) &&
        replies[i].resp == nullptr) {
      for (int j = 0; j < i; ++j) {
        if (replies[j].resp != nullptr) {
          explicit_bzero(replies[j].resp, strlen(replies[j].resp));
          free(replies[j].resp);
        }
      }
      free(replies);
      return PAM_BUF_ERR;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

}  // namespace

std::string CurrentUserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name;
}

bool PamCheck(const std::string& service, const std::string& user, const Secret& password) {
  if (user.empty()) return false;
  pam_conv conv{Converse, const_cast<Secret*>(&password)};
  pam_handle_t* pamh = nullptr;
  if (pam_start(service.c_str(), user.c_str(), &conv, &pamh) != PAM_SUCCESS) return false;
  int rc = pam_authenticate(pamh, PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pamh, PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(pamh, rc);
  return rc == PAM_SUCCESS;
}

}  // namespace tavrel::host
