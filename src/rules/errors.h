// Errors of the rules: every refusal of a rule, schedule or action is the
// sentinel kErrInvalid with the message after it ("rules: invalid: <message>");
// callers test the sentinel and show ValidationMessage to the user.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::rules {

inline constexpr Sentinel kErrInvalid{"rules: invalid"};
// A trigger kind that is known but not served yet.
inline constexpr Sentinel kErrTriggerNotSupported{"rules: trigger not supported yet"};

// The validation error "rules: invalid: <message>".
Error Invalid(std::string_view message);

// The message of a validation error without the sentinel's text, colon and
// space; any other error's text unchanged.
std::string ValidationMessage(const Error& e);

}  // namespace tavrel::rules
