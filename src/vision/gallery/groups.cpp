// Groups: the one family group, staff and custom groups with names unique
// regardless of letter case (through a keyed MAC, the names being sealed),
// and memberships.
#include <algorithm>
#include <unordered_set>

#include "base/ids.h"
#include "base/names.h"
#include "vision/gallery/labels.h"
#include "vision/gallery/names.h"
#include "vision/gallery/queries.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {
namespace {

base::Bytes GroupNameMac(const Keyset& keys, std::string_view name) {
  std::string lower = LowerSimple(name);
  return keys.MacOf(labels::kGroupNameMac, {reinterpret_cast<const uint8_t*>(lower.data()), lower.size()});
}

std::string GroupKind(store::Db& q, const std::string& id) {
  auto kind = MapDb([&] { return q.QueryText("SELECT kind FROM person_groups WHERE id = ?", id); });
  if (!kind) throw Error(kErrNotFound);
  return *kind;
}

// Trims Unicode white space; the family name is looked up, not stored.
std::string TrimSpace(std::string_view s) {
  try {
    return CleanName(s);
  } catch (const Error&) {
    return "";
  }
}

}  // namespace

void GroupExists(store::Db& q, const std::string& id) {
  if (!MapDb([&] { return q.QueryInt("SELECT 1 FROM person_groups WHERE id = ?", id); })) throw Error(kErrNotFound);
}

void Store::GroupNameFree(store::Db& q, std::string_view name, const std::string& ignore_id) {
  base::Bytes mac = GroupNameMac(*keys_, name);
  auto n = MapDb(
      [&] { return q.QueryInt("SELECT COUNT(*) FROM person_groups WHERE name_mac = ? AND id != ?", mac, ignore_id); });
  if (n.value_or(0) > 0) throw Error(kErrExists);
}

std::vector<Group> Store::LoadGroups(store::Db& q, std::string_view clause, const std::string& arg) {
  // clause is one of this file's constants, never outside text.
  return MapDb([&] {
    std::string sql = "SELECT g.id, g.name, g.kind, g.alerts_as_known, g.created_at FROM person_groups g";
    sql += clause;
    sql += " ORDER BY g.seq";
    auto s = clause.empty() ? q.Query(sql) : q.Query(sql, arg);
    std::vector<Group> out;
    Keyset::NameOpener names(*keys_);
    while (s.Step()) {
      Group g;
      g.id = s.Text(0);
      g.name = names.Open(labels::kGroupKind, g.id, s.Blob(1));
      g.kind = s.Text(2);
      g.alerts_as_known = s.Bool(3);
      g.created_at = s.Int(4);
      out.push_back(std::move(g));
    }
    return out;
  });
}

Group Store::CreateGroup(const std::string& id, std::string_view name, const std::string& kind, bool alerts_as_known) {
  Group g{id, CleanName(name), kind, alerts_as_known, Unix()};
  Update([&](Wtx& tx) {
    GroupNameFree(tx.db(), g.name, "");
    tx.Exec(
        "INSERT INTO person_groups (id, name, name_mac, kind, alerts_as_known, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        g.id, keys_->SealName(labels::kGroupKind, g.id, g.name), GroupNameMac(*keys_, g.name), g.kind,
        g.alerts_as_known, g.created_at);
  });
  return g;
}

Group Store::CreateGroupOf(std::string_view name, const std::string& kind, bool alerts_as_known) {
  if (kind != "staff" && kind != "custom") throw Invalid("kind");
  return CreateGroup(base::NewId("grp_"), name, kind, alerts_as_known);
}

Group Store::EnsureFamily(std::string_view name) {
  std::vector<Group> groups = ListGroups();
  for (const auto& g : groups) {
    if (g.kind == "family") return g;
  }
  std::string wanted = FoldSimple(TrimSpace(name));
  for (auto& g : groups) {
    if (FoldSimple(g.name) != wanted) continue;
    Update([&](Wtx& tx) {
      tx.Exec("UPDATE person_groups SET kind = ?, alerts_as_known = 1 WHERE id = ?", "family", g.id);
      tx.MarkDirty();
    });
    g.kind = "family";
    g.alerts_as_known = true;
    return g;
  }
  return CreateGroup(kFamilyGroupId, name, "family", true);
}

Group Store::SetGroupAlertsAsKnown(const std::string& id, bool alerts_as_known) {
  Update([&](Wtx& tx) {
    if (GroupKind(tx.db(), id) == "family" && !alerts_as_known) {
      throw Invalid("the family group always counts as known");
    }
    tx.Exec("UPDATE person_groups SET alerts_as_known = ? WHERE id = ?", alerts_as_known, id);
    tx.MarkDirty();
  });
  return GetGroup(id);
}

Group Store::GetGroup(const std::string& id) {
  Reader r = Read();
  auto groups = LoadGroups(*r, " WHERE g.id = ?", id);
  if (groups.empty()) throw Error(kErrNotFound);
  return std::move(groups[0]);
}

Group Store::RenameGroup(const std::string& id, std::string_view name) {
  std::string clean = CleanName(name);
  Update([&](Wtx& tx) {
    GroupNameFree(tx.db(), clean, id);
    if (tx.Exec("UPDATE person_groups SET name = ?, name_mac = ? WHERE id = ?",
                keys_->SealName(labels::kGroupKind, id, clean), GroupNameMac(*keys_, clean), id) == 0) {
      throw Error(kErrNotFound);
    }
  });
  return GetGroup(id);
}

void Store::DeleteGroup(const std::string& id) {
  Update([&](Wtx& tx) {
    if (GroupKind(tx.db(), id) == "family") throw Error(kErrFamilyProtected);
    if (tx.Exec("DELETE FROM person_groups WHERE id = ?", id) == 0) throw Error(kErrNotFound);
    tx.MarkDirty();
  });
}

std::vector<Group> Store::ListGroups() {
  Reader r = Read();
  return LoadGroups(*r, "", "");
}

std::vector<Group> Store::GroupsOf(const std::string& person_id) {
  Reader r = Read();
  PersonExists(*r, person_id);
  return LoadGroups(*r, " JOIN group_members m ON m.group_id = g.id WHERE m.person_id = ?", person_id);
}

std::vector<Person> Store::Members(const std::string& group_id) {
  Reader r = Read();
  GroupExists(*r, group_id);
  std::vector<Person> people = LoadPeople(*r, "", "");
  std::vector<std::string> ids = QueryStrings(*r, "SELECT person_id FROM group_members WHERE group_id = ?", group_id);
  std::unordered_set<std::string> members(ids.begin(), ids.end());
  std::erase_if(people, [&](const Person& p) { return !members.contains(p.id); });
  return people;
}

void Store::AddToGroup(const std::string& group_id, const std::string& person_id) {
  Update([&](Wtx& tx) {
    GroupExists(tx.db(), group_id);
    PersonExists(tx.db(), person_id);
    tx.Exec("INSERT OR IGNORE INTO group_members (group_id, person_id) VALUES (?, ?)", group_id, person_id);
    tx.MarkDirty();
  });
}

void Store::RemoveFromGroup(const std::string& group_id, const std::string& person_id) {
  Update([&](Wtx& tx) {
    if (tx.Exec("DELETE FROM group_members WHERE group_id = ? AND person_id = ?", group_id, person_id) == 0) {
      throw Error(kErrNotFound);
    }
    tx.MarkDirty();
  });
}

}  // namespace tavrel::gallery
