#include "vision/decode/find_ffmpeg.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/process.h"

namespace tavrel::decode {
namespace {

namespace fs = std::filesystem;

// A program only root or the running user could have put there: anyone
// else able to write it could plant their own code in every decoder.
bool SafeOwner(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return false;
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool SafeExecutable(const fs::path& p) { return base::IsExecutableFile(p) && SafeOwner(p); }

// An executable for the candidate: a path is taken as that file (absolute,
// as given), a bare name is looked up in the absolute entries of PATH.
std::optional<std::string> Executable(const std::string& candidate) {
  if (candidate.find('/') != std::string::npos) {
    if (SafeExecutable(candidate)) return candidate;
    return std::nullopt;
  }
  return base::FindOnPath(candidate, SafeExecutable);
}

// A path with a folder part, made absolute against the working directory
// now, so the child started later runs this very file; a bare name as it is.
std::string Anchored(const std::string& candidate) {
  if (candidate.find('/') == std::string::npos) return candidate;
  std::error_code ec;
  const fs::path abs = fs::absolute(candidate, ec);
  return ec ? "" : abs.lexically_normal().string();
}

std::string OwnDirectoryFFmpeg() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : (self.parent_path() / "ffmpeg").string();
}

}  // namespace

std::optional<std::string> FindFFmpegAmong(const std::vector<std::string>& all) {
  std::vector<std::string> candidates;
  for (const std::string& c : all)
    if (!c.empty()) candidates.push_back(Anchored(c));
  for (const auto& c : candidates)
    if (auto found = Executable(c)) return *found;
  for (const auto& c : candidates) {
    std::error_code ec;
    if (c.find('/') != std::string::npos && fs::exists(c, ec) && SafeOwner(c)) return c;
  }
  return std::nullopt;
}

std::string FindFFmpeg(std::string_view configured) {
  const char* env = std::getenv("TAVREL_FFMPEG");
  if (auto found = FindFFmpegAmong(
          {std::string(configured), std::string(env ? env : ""), OwnDirectoryFFmpeg(), std::string("ffmpeg")}))
    return *found;
  throw Error(kErrFFmpegNotFound);
}

}  // namespace tavrel::decode
