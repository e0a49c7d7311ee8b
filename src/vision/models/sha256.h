// Streaming SHA-256 with a lower-case hex result.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tavrel::vision::models {

class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  // The digest as 64 lower-case hex digits; the hasher is spent afterwards.
  std::string Hex();

  static std::string Of(std::string_view data);

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx_;
};

}  // namespace tavrel::vision::models
