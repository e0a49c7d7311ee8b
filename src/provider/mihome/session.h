// The saved Mi Home sign-in: the account's user id and its long-lived pass
// token, in the session file ("session.json").
//
// The file is JSON {"user_id": ..., "pass_token": ...} whose pass token is
// sealed to this machine (platform::DataProtector, bound to the user id)
// and written as standard base64: a copy of the data directory alone does
// not sign anyone in. It is written atomically and owner-only; a symbolic
// link in its place is refused. The session secret and service tokens are
// never saved.
#pragma once

#include <filesystem>
#include <string>

namespace tavrel::platform {
class DataProtector;
}

namespace tavrel::provider::mihome {

struct Session {
  std::string user_id, pass_token;
  bool usable() const { return !user_id.empty() && !pass_token.empty(); }
  bool operator==(const Session&) const = default;
};

// Reads and opens the file. Throws tavrel::Error for a missing file, a
// symbolic link, bad JSON, missing fields, or a token sealed elsewhere.
Session LoadSession(const std::filesystem::path& path, const platform::DataProtector& protector);
// Seals and writes the session (0600, atomically), making the folder (0700)
// when missing. Throws tavrel::Error when it cannot.
void SaveSession(const std::filesystem::path& path, const Session& session, const platform::DataProtector& protector);

}  // namespace tavrel::provider::mihome
