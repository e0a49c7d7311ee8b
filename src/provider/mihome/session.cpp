#include "provider/mihome/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/dataprotect.h"

namespace tavrel::provider::mihome {
namespace {

// The session file is a few hundred bytes; anything much larger is not one.
constexpr size_t kMaxSessionFile = 64 << 10;

std::string Entropy(const std::string& user_id) { return "tavrel mihome session " + user_id; }

std::string ReadNoFollow(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw Error("mihome: session file: " + std::string(std::strerror(errno)));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
    if (text.size() > kMaxSessionFile) break;
  }
  ::close(fd);
  if (text.size() > kMaxSessionFile) throw Error("mihome: session file too large");
  return text;
}

}  // namespace

Session LoadSession(const std::filesystem::path& path, const platform::DataProtector& protector) {
  const std::string text = ReadNoFollow(path);
  json::Json doc;
  try {
    doc = json::Parse(text);
  } catch (const json::DecodeError&) {
    throw Error("mihome: session file is not JSON");
  }
  if (!doc.is_object() || !doc.contains("user_id") || !doc["user_id"].is_string() || !doc.contains("pass_token") ||
      !doc["pass_token"].is_string())
    throw Error("mihome: session file lacks user_id or pass_token");
  Session s{doc["user_id"].get<std::string>(), ""};
  auto sealed = base::Base64Decode(doc["pass_token"].get<std::string>());
  if (!sealed) throw Error("mihome: session file's pass token is not sealed text");
  try {
    const base::Bytes token = protector.Unprotect(*sealed, Entropy(s.user_id));
    s.pass_token.assign(token.begin(), token.end());
  } catch (const Error& e) {
    throw Wrap("mihome: session file", e);
  }
  return s;
}

void SaveSession(const std::filesystem::path& path, const Session& session, const platform::DataProtector& protector) {
  base::MakeParentDir(path);
  const base::Bytes sealed = protector.Protect(base::AsBytes(session.pass_token), Entropy(session.user_id));
  const json::Json doc{{"user_id", session.user_id}, {"pass_token", base::Base64Encode(sealed)}};
  base::WriteFileAtomic(path, doc.dump(2));
}

}  // namespace tavrel::provider::mihome
