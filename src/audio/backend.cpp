#include "audio/backend.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace tavrel::audio {

json::Json ToJson(const Output& o) { return {{"id", o.id}, {"name", o.name}, {"default", o.is_default}}; }

bool Probe::HasOutput(const std::string& id) const {
  return std::any_of(outputs.begin(), outputs.end(), [&](const Output& o) { return o.id == id; });
}

std::map<std::string, std::string> ParseVoiceLines(std::string_view text) {
  std::map<std::string, std::string> voices;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = base::Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    const std::string lang = base::Lower(base::Trim(line.substr(0, bar)));
    const std::string_view name = base::Trim(line.substr(bar + 1));
    if (name.empty() || (lang != "vi" && lang != "en")) continue;
    voices.emplace(lang, std::string(name));  // the first listed wins
  }
  return voices;
}

}  // namespace tavrel::audio
