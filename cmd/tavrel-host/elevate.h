// Running a program as root through pkexec for the permission fixes, and
// what may be run that way.
//
// Only a program that nobody but root could have changed is elevated: its
// path absolute, the file and its folder owned by root and writable by no
// one else. Otherwise whoever could write there would choose what runs as
// root when the user accepts the prompt. Each argument is its own argv
// element: nothing is quoted or parsed by a shell.
//
// Threading: any thread; the call waits for the prompt and the program.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrel::host {

// The user may take a while to answer the prompt.
inline constexpr std::chrono::minutes kElevationLimit{10};

// The program's path meets the rule above.
bool TrustedForElevation(const std::filesystem::path& program);

// Runs argv (argv[0] absolute) through pkexec and waits. Throws ApiError
// "cancelled" "cancelled" only when pkexec exits 126 (the prompt was
// dismissed); "action_failed" with the combined output for any other
// failure (127 included: not authorised, no polkit or no authentication
// agent), a program that is not trusted, or no pkexec.
void Elevated(const std::vector<std::string>& argv);

// Runs argv as this user (a name on PATH or an absolute path) and waits;
// a failure is ApiError "action_failed" with the trimmed output.
void Unelevated(const std::vector<std::string>& argv);

}  // namespace tavrel::host
