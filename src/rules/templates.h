// Templates of actions: an occurrence's details put into urls, headers,
// bodies and spoken texts, each value escaped for its target. Only values
// are escaped, never the template's own text.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "rules/rule.h"
#include "base/zone.h"

namespace tavrel::rules {

using Vars = std::map<std::string, std::string, std::less<>>;

// The 14 variables of an occurrence, every one present (empty when the
// occurrence lacks it); time in RFC 3339 in the zone.
Vars VarsOf(const Occurrence& o, const base::Zone& zone);

// Replaces each "{{ name }}" with the variable's value (empty when unknown),
// escaped when an escaper is given. An unclosed "{{" is copied as it stands.
std::string Render(std::string_view text, const Vars& vars,
                   const std::function<std::string(std::string_view)>& escape = nullptr);

// A JSON string's content without quotes; "<", ">", "&", U+2028 and U+2029
// as \u escapes, invalid UTF-8 as U+FFFD.
std::string JSONEscape(std::string_view value);
// A URL query component: space as "+", other bytes than [A-Za-z0-9-_.~] as %XX.
std::string URLEscape(std::string_view value);
// NUL, LF and CR become spaces.
std::string HeaderEscape(std::string_view value);
// Control characters and "[[" "]]" become spaces; at most 64 characters, trimmed.
std::string SpeechEscape(std::string_view value);

// The text a speaker action speaks: rendered, cleaned, words joined by
// single spaces, at most 400 characters.
std::string SpeechText(const Vars& vars, const Action& action);

}  // namespace tavrel::rules
