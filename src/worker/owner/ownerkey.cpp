#include "worker/owner/ownerkey.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "base/secret_equal.h"

namespace tavrel::worker {

bool ValidAccountKey(std::span<const uint8_t> key) {
  if (key.size() != 65 || key[0] != 4) return false;
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            EC_GROUP_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
  if (!group || !point) return false;
  // Decoding checks that the point lies on the curve.
  return EC_POINT_oct2point(group.get(), point.get(), key.data(), key.size(), nullptr) == 1;
}

bool ValidAccountId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Bytes AnyBase64(const json::Json& value) {
  constexpr size_t kMaxChars = 4096;
  if (!value.is_string()) throw json::DecodeError("json: base64 value is not a string");
  std::string text = value.get<std::string>();
  if (text.size() > kMaxChars) throw json::DecodeError("base64url value too long");
  while (!text.empty() && text.back() == '=') text.pop_back();
  // Without padding: the URL-safe reader takes either alphabet's unpadded
  // text once the standard characters are mapped.
  const bool url = text.find_first_of("-_") != std::string::npos;
  if (!url) {
    for (char& c : text) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  auto bytes = base::Base64UrlDecode(text);
  if (!bytes) throw json::DecodeError("not base64url or base64");
  return std::move(*bytes);
}

std::vector<std::pair<std::string, std::string>> OwnerAccountMeta(const OwnerAccount* account) {
  if (account == nullptr) return {{std::string(kOwnerAccountKeyMeta), ""}, {std::string(kOwnerAccountIdMeta), ""}};
  return {{std::string(kOwnerAccountKeyMeta), base::Base64Encode(account->key)},
          {std::string(kOwnerAccountIdMeta), account->id}};
}

std::shared_ptr<const OwnerAccount> LoadOwnerAccount(store::Store& store) {
  std::string text = store.Meta(kOwnerAccountKeyMeta);
  if (text.empty()) return nullptr;
  auto key = base::Base64Decode(text);
  if (!key || !ValidAccountKey(*key)) throw Error("worker: stored owner account key is unreadable");
  return std::make_shared<const OwnerAccount>(OwnerAccount{std::move(*key), store.Meta(kOwnerAccountIdMeta)});
}

std::string_view CredentialName(Credential c) {
  switch (c) {
    case Credential::kDevice:
      return "device";
    case Credential::kAccount:
      return "account";
    case Credential::kRegistered:
      return "registered";
    case Credential::kNone:
      break;
  }
  return "";
}

Credential OwnerKeys::Of(std::span<const uint8_t> key) const {
  auto device = Device();
  if (!device || key.empty()) return Credential::kNone;
  if (base::SecretEqual(key, *device)) return Credential::kDevice;
  if (auto account = Account(); account && base::SecretEqual(key, account->key)) return Credential::kAccount;
  if (registered_ != nullptr && registered_->Registered(key)) return Credential::kRegistered;
  return Credential::kNone;
}

std::vector<base::Bytes> OwnerKeys::Signers() const {
  std::vector<base::Bytes> keys;
  if (auto device = Device()) keys.push_back(*device);
  if (auto account = Account(); account && !account->key.empty()) keys.push_back(account->key);
  if (registered_ != nullptr) {
    for (auto& key : registered_->Keys()) keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace tavrel::worker
