#include "worker/setup_code.h"

#include <openssl/rand.h>

#include "pairing/code.h"
#include "pairing/qr.h"
#include "srp/srp.h"
#include "store/store.h"

namespace tavrel::worker {

std::string DrawSetupCode(store::Pairing& pairing) {
  if (pairing.paired) throw Error(store::kErrAlreadyPaired);
  std::string code = pairing::NewCode();
  base::Bytes salt(32);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) throw Error("worker: random source failed");
  pairing.verifier = srp::Group::Default().Verifier("tavrel", code, salt);
  pairing.salt = std::move(salt);
  pairing.failed_total = 0;
  return code;
}

std::string NewSetupCode(store::Store& store) {
  std::string code;
  store::UpdatePairing(store, [&](store::Pairing& p) { code = DrawSetupCode(p); });
  return code;
}

std::string GroupedCode(std::string_view code) {
  if (code.size() != 8) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

std::string SetupCodeBlock(bool colour, std::string_view worker_id, std::string_view host_port,
                           std::string_view code) {
  const std::string link =
      "tavrel://pair?v=1&id=" + std::string(worker_id) + "&h=" + std::string(host_port) + "&c=" + std::string(code);
  std::string qr;
  try {
    qr = pairing::RenderQR(link, colour);
  } catch (const std::exception&) {
    // The code and address below still let the owner pair by typing.
  }
  return "\nScan this code with the Tavrelon app, or type the setup code.\n\n" + qr +
         "\n    Setup code:  " + GroupedCode(code) + "\n    Address:     " + std::string(host_port) + "\n\n";
}

}  // namespace tavrel::worker
