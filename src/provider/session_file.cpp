#include "provider/session_file.h"

#include "base/files.h"
#include "base/json.h"

namespace tavrel::provider {

Session LoadSession(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) throw Error(path.string() + ": no such file");
  Session s;
  try {
    json::Json j = json::Parse(*text);
    s.user_id = j.at("user_id").get<std::string>();
    s.pass_token = j.at("pass_token").get<std::string>();
  } catch (const std::exception&) {
    // The file's text may hold the token: it is never quoted.
    throw Error(path.string() + ": not a session file");
  }
  if (s.user_id.empty() || s.pass_token.empty()) throw Error(path.string() + ": not a session file");
  return s;
}

void SaveSession(const std::filesystem::path& path, const Session& session) {
  base::MakeParentDir(path);
  json::Json j = {{"user_id", session.user_id}, {"pass_token", session.pass_token}};
  base::WriteFileAtomic(path, j.dump(2) + "\n");
}

}  // namespace tavrel::provider
