// The fixed texts that the hub mixes into derived keys and signed texts.
//
// The phone app uses each of them byte for byte, so each is one value, kept
// here and nowhere else; changing one breaks every paired app. The lengths
// are part of the contract with the app and are checked at compile time.
// testdata/labels.json carries the same values for tests and for the app's
// developers; a test keeps the two equal.
#pragma once

#include <string_view>

namespace tavrel::pairing {

// SRP user name of setup codes and owner-transfer codes.
inline constexpr std::string_view kSrpUser = "tavrel";

// HKDF info labels of the two pairing keys: the protocol and its version,
// then the role of the side that seals with the key.
inline constexpr std::string_view kAppKeyLabel = "tavrel-pair-v1 app";
inline constexpr std::string_view kWorkerKeyLabel = "tavrel-pair-v1 worker";

// Signed by the identity key in front of the TLS certificate hash.
inline constexpr std::string_view kTlsBindingLabel = "tavrel-tls-v1\n";

// Viewer signatures: the first line of a signed session offer and of a
// signed API request.
inline constexpr std::string_view kViewerOfferLabel = "tavrel-viewer-offer-v1\n";
inline constexpr std::string_view kViewerApiLabel = "tavrel-viewer-api-v1\n";

// First line of the auth text of the API over the data channel.
inline constexpr std::string_view kChannelAuthLabel = "tavrel-dch-v1\n";

static_assert(kSrpUser.size() == 6);
static_assert(kAppKeyLabel.size() == 18);
static_assert(kWorkerKeyLabel.size() == 21);
static_assert(kTlsBindingLabel.size() == 14 && kTlsBindingLabel.ends_with('\n'));
static_assert(kViewerOfferLabel.size() == 23 && kViewerOfferLabel.ends_with('\n'));
static_assert(kViewerApiLabel.size() == 21 && kViewerApiLabel.ends_with('\n'));
static_assert(kChannelAuthLabel.size() == 14 && kChannelAuthLabel.ends_with('\n'));

}  // namespace tavrel::pairing
