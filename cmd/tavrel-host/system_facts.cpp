#include "system_facts.h"

#include <charconv>

#include "base/files.h"
#include "base/text.h"
#include "system_query.h"

namespace tavrel::host {
namespace {

// The value after the first `sep` of the first line whose key (trimmed)
// is `key`; nothing when no line has it.
std::string_view Field(std::string_view text, std::string_view key, char sep) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t at = line.find(sep);
    if (at != std::string_view::npos && base::Trim(line.substr(0, at)) == key) return base::Trim(line.substr(at + 1));
  }
  return {};
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Facts files are small; anything bigger is not what we expect.
constexpr size_t kFactFileLimit = 1024 * 1024;

std::string ReadSmall(const std::filesystem::path& p) {
  try {
    auto text = base::ReadFile(p);
    if (text && text->size() <= kFactFileLimit) return *text;
  } catch (const std::exception&) {
    // unreadable reads as absent
  }
  return "";
}

}  // namespace

std::string OsText(std::string_view os_release, std::string_view kernel_release) {
  std::string name = Unquote(Field(os_release, "PRETTY_NAME", '='));
  const std::string_view kernel = base::Trim(kernel_release);
  if (!kernel.empty()) name += (name.empty() ? "Linux " : " (Linux ") + std::string(kernel) + (name.empty() ? "" : ")");
  return std::string(base::Trim(name));
}

std::string CpuModel(std::string_view cpuinfo) { return std::string(Field(cpuinfo, "model name", ':')); }

std::string LscpuModel(std::string_view lscpu) { return std::string(Field(lscpu, "Model name", ':')); }

int64_t MemTotal(std::string_view meminfo) {
  std::string_view v = Field(meminfo, "MemTotal", ':');
  if (!v.ends_with(" kB")) return 0;
  v = base::Trim(v.substr(0, v.size() - 3));
  int64_t kib = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), kib);
  if (ec != std::errc() || end != v.data() + v.size() || kib <= 0 || kib > (INT64_MAX >> 10)) return 0;
  return kib * 1024;
}

MachineFacts SystemFacts(const FactSources& from) {
  MachineFacts f;
  f.os_text = OsText(ReadSmall(from.os_release), ReadSmall(from.kernel_release));
  f.cpu = CpuModel(ReadSmall(from.cpuinfo));
  if (f.cpu.empty() && from.ask_lscpu) f.cpu = LscpuModel(Query({"lscpu"}).out);
  f.memory = MemTotal(ReadSmall(from.meminfo));
  return f;
}

}  // namespace tavrel::host
