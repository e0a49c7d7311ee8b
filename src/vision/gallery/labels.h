// The fixed texts mixed into the gallery's sub-keys, sealed values and MACs.
//
// Every sealed name, vector and sample file depends on these bytes: changing
// one makes every stored gallery unreadable. They are kept here and nowhere
// else, their lengths are checked at compile time, and labels_test.cpp pins
// their bytes.
#pragma once

#include <string_view>

namespace tavrel::gallery::labels {

// HKDF info: the common prefix (key namespace and version) and a purpose.
inline constexpr std::string_view kHkdfPrefix = "tavrel-gallery-v1 ";
inline constexpr std::string_view kBlobKey = "blob";
inline constexpr std::string_view kEmbeddingKey = "embedding";
inline constexpr std::string_view kNameKey = "name";
inline constexpr std::string_view kKeyCheckKey = "keycheck";
inline constexpr std::string_view kMacKey = "mac";

// Associated data: the first part names the record kind.
inline constexpr std::string_view kSampleFile = "file";
inline constexpr std::string_view kOriginal = "original";
inline constexpr std::string_view kThumbnail = "thumb";
inline constexpr std::string_view kEmbedding = "emb";
inline constexpr std::string_view kPrototype = "proto";
inline constexpr std::string_view kBody = "body";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kPersonKind = "person";
inline constexpr std::string_view kGroupKind = "group";
inline constexpr std::string_view kKeyCheck = "keycheck";

// MAC labels.
inline constexpr std::string_view kContentMac = "content";
inline constexpr std::string_view kGroupNameMac = "group-name";

// The sealed text of the key check; only its authentication matters.
inline constexpr std::string_view kKeyCheckText = "tavrel gallery key check v1";

static_assert(kHkdfPrefix.size() == 18);
static_assert(kSampleFile.size() == 4 && kOriginal.size() == 8 && kThumbnail.size() == 5);
static_assert(kEmbedding.size() == 3 && kPrototype.size() == 5 && kBody.size() == 4);
static_assert(kName.size() == 4 && kPersonKind.size() == 6 && kGroupKind.size() == 5);
static_assert(kKeyCheck.size() == 8);
static_assert(kContentMac.size() == 7 && kGroupNameMac.size() == 10);
static_assert(kKeyCheckText.size() == 27);

}  // namespace tavrel::gallery::labels
