// The field labels that bind each sealed value to the field it belongs to
// (Sealer's associated data is the label, a zero byte and the record id).
// They are part of the stored data's format: never change one, never reuse
// one for another field.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::checkin {

// A check-in's person name; record id: the check-in id.
inline constexpr char kLabelCheckinName[] = "checkin.person_name";
// A pending check-in's person name; record id: the pending id.
inline constexpr char kLabelPendingName[] = "checkin.pending_name";
// Member information; record id: MemberRecordID.
inline constexpr char kLabelMemberExternalID[] = "member.external_id";
inline constexpr char kLabelMemberConsentBy[] = "member.consent_by";
inline constexpr char kLabelMemberConsentPurpose[] = "member.consent_purpose";
// An unknown face's embedding; record id: the event id.
inline constexpr char kLabelUnknownEmbedding[] = "unknown.embedding";

// Labels are short fixed ASCII texts; the associated data stays small.
inline constexpr size_t kMaxLabel = 32;
static_assert(sizeof(kLabelCheckinName) - 1 <= kMaxLabel);
static_assert(sizeof(kLabelPendingName) - 1 <= kMaxLabel);
static_assert(sizeof(kLabelMemberExternalID) - 1 <= kMaxLabel);
static_assert(sizeof(kLabelMemberConsentBy) - 1 <= kMaxLabel);
static_assert(sizeof(kLabelMemberConsentPurpose) - 1 <= kMaxLabel);
static_assert(sizeof(kLabelUnknownEmbedding) - 1 <= kMaxLabel);

// The record id of a member's sealed fields: group id "/" person id.
inline std::string MemberRecordID(std::string_view group_id, std::string_view person_id) {
  std::string id(group_id);
  id += '/';
  id += person_id;
  return id;
}

}  // namespace tavrel::checkin
