// Camera ids: "<provider>:<local id>", or a bare local id of the default
// provider "mihome". The canonical form names a Mi Home camera by its bare
// local id and any other camera by provider, colon and local id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::camid {

inline constexpr std::string_view kDefaultProvider = "mihome";

// Checks id and brings it to canonical form. Returns {id, valid}:
//  - without a colon the id comes back unchanged, valid or not, so callers
//    must look at the flag;
//  - with an invalid provider or local id: {"", false};
//  - "mihome:<local>" becomes "<local>"; other providers are kept.
std::pair<std::string, bool> Normalize(std::string_view id);
// The canonical form of a valid id; none for an invalid one.
std::optional<std::string> Canonical(std::string_view id);

// {provider, local id}, split at the first colon; a bare id belongs to
// "mihome". Checks nothing: pass ids Normalize accepted or the store holds.
std::pair<std::string, std::string> Split(std::string_view id);

// Provider names: 2 to 16 of [a-z0-9], starting with a letter.
bool ValidProvider(std::string_view provider);
// Local ids: 1 to 64 of [A-Za-z0-9._-], not dots only.
bool ValidLocalId(std::string_view local);

}  // namespace tavrel::camid
