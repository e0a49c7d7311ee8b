// Setup codes in the pairing row and their block on the console.
#pragma once

#include <string>
#include <string_view>

#include "store/cameras.h"

namespace tavrel::store {
class Store;
}

namespace tavrel::worker {

// Draws a new 8-digit code into an unpaired pairing record: a fresh 32-byte
// salt, the SRP verifier of the user "tavrel" and the code, the total
// failure count cleared. Returns the code. Throws store::kErrAlreadyPaired
// for a paired record (unchanged), tavrel::Error when the random source
// fails.
std::string DrawSetupCode(store::Pairing& pairing);

// DrawSetupCode in one update of the store's pairing row; the new code
// replaces the old one at once. Throws what DrawSetupCode and the store
// throw.
std::string NewSetupCode(store::Store& store);

// The setup-code block: the QR code of the pairing link (left out when it
// cannot be drawn), the code as two groups of four and the address.
std::string SetupCodeBlock(bool colour, std::string_view worker_id, std::string_view host_port,
                           std::string_view code);

// "1234-5678" for an eight-character code; other lengths unchanged.
std::string GroupedCode(std::string_view code);

}  // namespace tavrel::worker
