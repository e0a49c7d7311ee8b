// The admin journal: admin-journal.jsonl in the data directory, one JSON
// object per line, only ever appended to. Every administrative action of
// the hub (resets first of all) leaves one line.
//
// Appends and reads of one process are serialised by one process-wide lock.
// Each entry goes out in one write(2) on a file opened O_APPEND, so lines of
// separate processes (the console program and the worker) each land whole.
// The file is created 0600 and never followed through a symbolic link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::worker {

inline constexpr std::string_view kJournalFile = "admin-journal.jsonl";

struct JournalEntry {
  int64_t at_ms = 0;
  std::string action;              // dotted word: "reset", "update.apply"
  std::string level = {};          // omitted when empty
  std::string via;                 // "api", "admin", "cli", "owner", "cloud", "pairing", "worker"
  std::vector<std::string> detail = {};  // omitted when empty
};

// The line of an entry without its newline; os_user comes from the process.
std::string JournalLine(const JournalEntry& entry);

// Appends the entry. Throws tavrel::Error when the file cannot be opened
// (a symbolic link in its place included) or written.
void AppendJournal(const std::filesystem::path& data_dir, const JournalEntry& entry);

// An entry stamped with the system time and no level (the console program's
// writer, which may run without a worker).
void Journal(const std::filesystem::path& data_dir, std::string_view action, std::string_view via,
             std::vector<std::string> detail);
// The factory reset's entry: action "reset", level "factory", detail
// ["everything"].
void JournalFactoryReset(const std::filesystem::path& data_dir, std::string_view via);

// Every complete, valid JSON line, oldest first, as written; damaged lines
// are skipped and a missing file gives an empty list. Throws on other read
// failures.
std::vector<std::string> ReadJournal(const std::filesystem::path& data_dir);

}  // namespace tavrel::worker
