// The worker's check-in state: the sealer of personal fields made once from
// the gallery key, the cached check-in settings, the member information of
// groups as the API shows it, the presence records, and forgetting a
// deleted person's member rows, presence and check-ins.
//
// Threads: any. Locks: seal_mu_ only while the sealer is made (a made sealer
// is used without a lock); mu_ guards the check-in caches (the presence map
// of the presence feature) and is held around ForgetPerson's cache change
// and store transaction. The two are never held together. The settings are
// one atomic pointer, read and replaced without a lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "checkin/sealer.h"
#include "checkin/settings.h"
#include "store/checkins.h"
#include "store/events.h"
#include "store/store.h"

namespace tavrel::worker {

// The crossing detector of one two-camera door for one person.
struct CamDoor {
  std::string side = {};  // the confirmed side: empty, "inside" or "outside"
  int64_t run = 0;        // sightings in a row on run_role
  std::string run_role = {};
  int64_t run_start_ms = 0;
  std::map<std::string, int64_t> last_at_ms = {};  // side -> latest sighting there
};

// One person's presence: the stored row and what only lives in memory.
struct PersonDay : store::Presence {
  int64_t cand_first_ms = 0;  // start of the presence-session candidate; 0: none
  int64_t cand_last_ms = 0;
  std::string cand_point = {};
  std::optional<store::Event> cand_ev = std::nullopt;  // of the candidate's earliest sighting
  bool cand_done = false;                              // the candidate's automatic in was tried
  int64_t flushed_ms = 0;                              // the last store write
  std::map<std::string, CamDoor> doors = {};           // point id -> detector
  std::string last_did = {};
};

class CheckinState {
 public:
  explicit CheckinState(store::Store& store) : store_(store) {}
  CheckinState(const CheckinState&) = delete;
  CheckinState& operator=(const CheckinState&) = delete;

  // The sealer over the store's gallery key, made on first use and kept.
  // Throws the key file's failure; nothing is cached then, so the next
  // call tries again.
  const checkin::Sealer& Sealer();
  // The sealed text; empty when text is empty or no sealer can be made.
  std::string Seal(std::string_view field, std::string_view record_id, std::string_view text);
  // The plain text; empty when sealed is empty, no sealer can be made or
  // the value does not open.
  std::string Unseal(std::string_view field, std::string_view record_id, std::string_view sealed);
  // Unseal for many values in a row, with one cipher context for them all;
  // the sealer is asked for once, at the first value to open (it reads the
  // key file, never the store's connection). One thread at a time; the
  // state outlives it.
  class Unsealer {
   public:
    explicit Unsealer(CheckinState& state) : state_(state) {}
    // Unseal's text.
    std::string Unseal(std::string_view field, std::string_view record_id, std::string_view sealed);
    // Unseal's text without a copy: it lives in this object until the next
    // call.
    std::string_view UnsealInPlace(std::string_view field, std::string_view record_id, std::string_view sealed);

   private:
    CheckinState& state_;
    bool asked_ = false;
    std::optional<checkin::Sealer::Opener> opener_;  // none: no sealer could be made
  };

  // Whether a sealer can be made now (the gallery key opens).
  bool CanSeal();

  // The current settings: the stored ones when they decode and validate
  // (the stored threshold text wins), else the defaults. Read from the
  // store once; a read error leaves the defaults until the next save.
  checkin::Settings Settings();
  // Stores validated settings and their threshold text in one write, then
  // replaces the cached copy. Throws the store's failure; the cache is then
  // left as it was.
  void SaveSettings(const checkin::Settings& settings);

  // The editor name of manual check-in changes: the owner's name of the
  // pairing row, else "owner" (also when the row cannot be read).
  std::string EditedBy();

  // A member's information as the API shows it: person_id, external_id,
  // role, consent (null or confirmed_by, written, purpose, at_ms) and
  // joined_at_ms; all null without a record.
  json::Json MemberJSON(const std::string& person_id, const store::MemberInfo* info);
  // MemberJSON for each id in order, with the group's stored records; a
  // failed read counts as no records.
  json::Json MemberInfos(const std::string& group_id, const std::vector<std::string>& person_ids);

  // Deletes the person's member information in every group, then under mu_
  // drops their cached check-in state and deletes their check-in history
  // (delete_checkins) or keeps it under a fresh "anon_" key. Throws the
  // store's failure; both steps may be repeated.
  void ForgetPerson(const std::string& person_id, bool delete_checkins);

  // mu_, which serialises every check-in write or delete with the presence
  // move after it. Code that takes a Locked runs under it.
  using Locked = std::unique_lock<std::mutex>;
  Locked Lock() { return Locked(mu_); }
  using People = std::map<std::string, PersonDay>;
  // The presence records by person key; null until loaded.
  std::unique_ptr<People>& PeopleOf(const Locked&) { return people_; }

 private:
  store::Store& store_;
  std::mutex seal_mu_;  // guards sealer_ while it is made
  std::unique_ptr<checkin::Sealer> sealer_;
  std::atomic<const checkin::Sealer*> made_{nullptr};  // sealer_ once made
  std::mutex mu_;                                      // the check-in caches; held around ForgetPerson's writes
  std::atomic<std::shared_ptr<const checkin::Settings>> settings_;  // null until first read
  std::unique_ptr<People> people_;                                  // under mu_
};

}  // namespace tavrel::worker
