// Stored zone definitions kept opened: a zone is unsealed and read again
// only when its stored text (or the sealing key) changes, so listing the
// zones again costs no more than comparing their texts.
//
// Holds at most kMaxRestrictedZones zones; the opened definitions hold
// their header secrets in the clear, in memory only, as the watcher's do.
// Threads: any.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rules/secrets.h"
#include "store/zones.h"
#include "worker/zones/member_texts.h"
#include "zones/restricted_zone.h"

namespace tavrel::worker {

struct OpenedZone {
  zones::ZoneDef def;
  // What the owner's reply holds of the definition alone, worked out once.
  MemberTexts owner_members;
};

class OpenedZones {
 public:
  // owner_members gives a definition's OpenedZone::owner_members.
  explicit OpenedZones(std::function<MemberTexts(const zones::ZoneDef&)> owner_members)
      : owner_members_(std::move(owner_members)) {}

  // The zone zones::OpenZone(row.id, row.definition, secrets) gives, or the
  // one opened before from the same text with the same key; throws as
  // OpenZone does (and keeps nothing then).
  std::shared_ptr<const OpenedZone> Open(const store::StoredZone& row, const rules::Secrets* secrets);
  // Open of each row, in the rows' order; nullptr for a zone that does not
  // open. Zones not kept are opened side by side on up to kOpenThreads
  // threads, so a list right after every zone changed waits for about a
  // quarter of the work.
  std::vector<std::shared_ptr<const OpenedZone>> OpenAll(const std::vector<store::StoredZone>& rows,
                                                         const rules::Secrets* secrets);
  static constexpr unsigned kOpenThreads = 4;
  // Forgets every zone not among rows (the zones stored now).
  void KeepOnly(const std::vector<store::StoredZone>& rows);
  // How many times a definition was opened from its text.
  int64_t opens() const;

 private:
  // Whether the row's zone is kept from the same text and key.
  bool Kept(const store::StoredZone& row, const rules::Secrets* secrets) const;

  struct Opened {
    std::string text;
    const rules::Secrets* secrets = nullptr;
    std::shared_ptr<const OpenedZone> zone;
  };
  const std::function<MemberTexts(const zones::ZoneDef&)> owner_members_;
  mutable std::mutex mu_;
  std::map<std::string, Opened, std::less<>> by_id_;
  int64_t opens_ = 0;
};

}  // namespace tavrel::worker
