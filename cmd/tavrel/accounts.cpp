// login and session.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "accounts.h"
#include "base/files.h"
#include "mihome.h"
#include "prompt.h"
#include "store/secure.h"
#include "worker/admin/admin_client.h"
#include "worker/hub/serve_flags.h"

namespace tavrel::cmd {
namespace {

// Runs one sign-in step; its failure, if any.
std::exception_ptr Step(const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Answers the account's challenges until it signs in or fails for good.
void AnswerChallenges(provider::Provider& mi, Prompter& ask, const std::filesystem::path& data,
                      std::exception_ptr step) {
  while (step) {
    try {
      std::rethrow_exception(step);
    } catch (const provider::Challenge& c) {
      if (c.kind() == "captcha") {
        const std::filesystem::path file = SaveCaptcha(data, c.captcha());
        std::string text;
        try {
          text = ask.Ask("Captcha saved to " + file.string() + "\nText on the image: ");
        } catch (...) {
          std::filesystem::remove(file);
          throw;
        }
        std::filesystem::remove(file);
        step = Step([&] { mi.Answer("captcha", text); });
        continue;
      }
      // A wrong code is asked for again; a new challenge goes round the loop.
      const provider::ChallengeKind kind = c.kind();
      const std::string prompt = "Code sent to " + kind + " " + c.target() + ": ";
      for (;;) {
        const std::string code = ask.Ask(prompt);
        step = Step([&] { mi.Answer(kind, code); });
        if (!step) break;
        try {
          std::rethrow_exception(step);
        } catch (const provider::Challenge&) {
          break;
        } catch (const std::exception& e) {
          std::printf("rejected: %s\n", e.what());
        }
      }
    }
  }
}

}  // namespace

void Login(Args args) {
  base::FlagSet flags("login");
  std::string session_flag, data, provider_id, user;
  flags.String("session", &session_flag, "", "Mi Home session file (default <data>/session.json)");
  worker::DataFlag(flags, &data);
  flags.String("provider", &provider_id, "mihome", "camera provider whose account to sign in to (WORKER-API §6.3)");
  flags.String("user", &user, "", "Mi account: email, phone or user ID");
  ParseOrExit(flags, args);
  if (provider_id == "rtsp") {
    throw Error("provider rtsp has no account: add each camera in the app (POST /v1/cameras)");
  }
  if (provider_id != "mihome") throw Error("unknown provider \"" + provider_id + "\": mihome or rtsp");

  const std::filesystem::path session = SessionPath(session_flag, data);
  // The data directory is made owner-only; a folder named by -session is
  // made so only when it is new: narrowing an existing shared folder (a
  // home, /tmp) would break it for everyone else.
  if (session_flag.empty()) {
    store::SecureDir(data);
  } else {
    base::MakeParentDir(session);
  }

  Prompter ask;
  if (user.empty()) user = ask.Ask("Mi account (email / phone / ID): ");
  std::string password = ask.AskSecret("Password: ");
  auto mi = NewMiHome(data, session);
  std::exception_ptr step = Step([&] { mi->SignIn({{"username", user}, {"password", password}}); });
  // The password is needed for nothing else.
  std::fill(password.begin(), password.end(), '\0');
  AnswerChallenges(*mi, ask, data, step);

  // The provider saved the session, sealed, as the sign-in completed; it
  // only logs a failed save, so the saved one is read back here.
  provider::SessionKeeper& keeper = KeeperOf(*mi);
  const provider::Session s = keeper.CurrentSession();
  if (s.user_id.empty()) throw Error("signed in, but the provider holds no session");
  provider::Session saved;
  try {
    saved = keeper.SavedSession();
  } catch (const std::exception& e) {
    throw Wrap("signed in, but the session was not saved", e);
  }
  if (saved.user_id != s.user_id || saved.pass_token != s.pass_token) {
    throw Error("signed in, but the session was not saved");
  }
  std::printf("Logged in as %s - session saved to %s\n", s.user_id.c_str(), session.c_str());

  try {
    worker::AdminDo(data, "POST", "/admin/v1/accounts/mihome/session",
                    {{"user_id", s.user_id}, {"pass_token", s.pass_token}});
    std::printf("The running worker uses the new login.\n");
  } catch (const Error& e) {
    if (!e.Is(worker::kErrNoWorker)) throw;
  }
}

void ShowSession(Args args) {
  base::FlagSet flags("session");
  std::string session_flag, data;
  flags.String("session", &session_flag, "", "Mi Home session file (default <data>/session.json)");
  worker::DataFlag(flags, &data);
  ParseOrExit(flags, args);
  const std::filesystem::path path = SessionPath(session_flag, data);
  provider::Session saved;
  try {
    saved = KeeperOf(*NewMiHome(data, path)).SavedSession();
  } catch (const std::exception& e) {
    throw Wrap("no saved login (run \"tavrel login\")", e);
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw Error(path.string() + ": " + std::strerror(errno));
  char when[32];
  tm local{};
  localtime_r(&st.st_mtime, &local);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
  std::string perms = "-";
  for (int shift = 6; shift >= 0; shift -= 3) {
    const unsigned bits = (st.st_mode >> shift) & 7u;
    perms += (bits & 4u) ? 'r' : '-';
    perms += (bits & 2u) ? 'w' : '-';
    perms += (bits & 1u) ? 'x' : '-';
  }
  std::printf("file:    %s\nsaved:   %s permissions %s\nuser id: %s\n", path.c_str(), when, perms.c_str(),
              saved.user_id.c_str());
  try {
    RestoreMiHome(data, path);
  } catch (const std::exception&) {
    std::printf("status:   rejected by Xiaomi, run \"tavrel login\" again\n");
    throw;
  }
  std::printf("status:   accepted by Xiaomi\n");
}

}  // namespace tavrel::cmd
