// The look store: every finished person track of the analysed cameras, kept
// for learning the household's looks, and the models file beside it.
//
// Files in the store's directory (0700): "look.db", an SQLite database with
// the table `tracks` (one row per track, WAL journal, secure_delete on, so
// deleted rows are overwritten), and "look.models", the sealed models file
// (0600, replaced whole through "look.models.tmp"). Each row repeats a
// track's camera, times, label and sample count in the clear for selection;
// the track itself is in `data`, sealed with the track key and the track id
// as additional data, so a record copied to another row does not open. The
// person id stays in the clear in `person`, as the hub's events already hold
// it.
//
// Sample counts per row: at most 3 while a track names nobody, at most 8
// once it is named or a stranger, none after StripOld.
//
// Threading: any thread. One mutex is held across each whole call over the
// store's single connection, so a call that reads a row and writes it back
// (Relabel, Teach, StripOld) never loses another task's write to the same
// row. Failures throw: store::DbError from SQLite (its text unchanged),
// kErrStoreClosed after Close, and what each method names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vision/xcam/look_keys.h"
#include "vision/xcam/models_file.h"
#include "vision/xcam/track.h"

namespace tavrel::store {
class Db;
}

namespace tavrel::xcam {

struct TrackCounts {
  int64_t tracks = 0;
  int64_t labelled = 0;  // naming a person or marked a stranger
};

class TrackStore {
 public:
  // Opens (creating) the store in dir with the tracks key derived from the
  // gallery key. Throws kErrNoKey for an empty key (nothing is touched),
  // Error "xcam: ... is not a directory" when dir is a symbolic link or
  // another file, the file errors of the owner-only checks (a symbolic link
  // at look.db or its journal files is refused) and store::DbError.
  static std::unique_ptr<TrackStore> Open(const std::filesystem::path& dir, std::span<const uint8_t> gallery_key);
  ~TrackStore();
  TrackStore(const TrackStore&) = delete;
  TrackStore& operator=(const TrackStore&) = delete;

  // Closes the database and wipes the key; a second call does nothing.
  void Close();

  // Stores a copy of t, inserting or replacing the row of its id; samples
  // are thinned first (Spread to 3 unless Labelled, else to 8). Throws
  // tavrel::Error for a value JSON cannot hold (a NaN in a shape or gait)
  // or one Since would not read back (a text over kMaxText bytes, such as
  // a 300-byte camera id; a vector of another length); nothing is written
  // then.
  void Put(const Track& t);
  // Sets the stored track's person and stranger mark (tagged when either is
  // set) and stores it again. False, with nothing written, when no row has
  // the id. Throws kErrSealedTooShort, kErrNotAuthentic or a JSON error for
  // a record that does not open.
  bool Relabel(std::string_view id, std::string_view person, bool stranger);
  // Relabel with no person and no stranger mark.
  bool Unlabel(std::string_view id);
  // Names the stored track of t's id (t itself when none is stored or the
  // stored record does not open) after the person, tagged and closed: the
  // new samples replace stored ones of the same instants, all ordered by
  // time and spread to 8; a track without gait takes the given one. Returns
  // the track as stored, with its unquantised values.
  Track Teach(std::string_view person, std::span<const Sample> samples, std::span<const float> gait, const Track& t);
  void Delete(std::string_view id);

  // Tracks that started at or after from_ns, oldest first. Records that do
  // not open or decode are skipped.
  std::vector<Track> Since(int64_t from_ns);
  TrackCounts Counts(int64_t from_ns);
  // Deletes the tracks that started before before_ns and, when people is
  // given (also empty), the tracks naming anyone not in it. All or nothing:
  // on a failure nothing is deleted. Returns the rows deleted.
  int64_t Prune(int64_t before_ns, const std::optional<std::set<std::string>>& people);
  // Drops samples and gait of the tracks that started before before_ns and
  // name nobody (no person, no stranger mark); records that do not open are
  // left as they are. All or nothing. Returns the tracks stripped.
  int64_t StripOld(int64_t before_ns);

  // Replaces look.models whole (sealed under the models key of
  // gallery_key). Throws SealModels' and the file's errors.
  void SaveModels(std::span<const uint8_t> gallery_key, const Saved& s);
  // None when there is no models file. Throws OpenModels' errors, Error
  // "xcam: models file is not a regular file" (a symbolic link), "xcam:
  // models file too large" and read errors.
  std::optional<Saved> LoadModels(std::span<const uint8_t> gallery_key);

  // Deletes every track, leaves no old page in the database or its journal,
  // and removes the models file. Throws kErrModelsNotErased (with the cause
  // after a colon) when the tracks are gone but the file stays.
  void Erase();

 private:
  TrackStore(std::filesystem::path dir, std::unique_ptr<store::Db> db, std::span<const uint8_t> gallery_key);
  store::Db& DbLocked();
  void PutLocked(const Track& t);
  // The stored track of id, or none when no row has it. Throws for a record
  // that does not open.
  std::optional<Track> ReadLocked(std::string_view id);
  Track OpenRecordLocked(std::string_view id, std::span<const uint8_t> sealed) const;

  const std::filesystem::path dir_;
  std::mutex mu_;  // guards db_ and key_, over each whole call
  std::unique_ptr<store::Db> db_;
  LookKey key_;
};

}  // namespace tavrel::xcam
