// Publishes one DNS-SD service on the local network through the system's
// avahi-daemon, and changes its text record in place while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::platform {

using TxtRecord = std::vector<std::pair<std::string, std::string>>;

struct MdnsService {
  std::string name;  // the instance name; at most 63 bytes (MdnsInstanceName)
  std::string type;  // "_tavrel._tcp"
  uint16_t port = 0;
  TxtRecord txt;
};

class MdnsAdvertiser {
 public:
  // Connects to avahi-daemon and publishes the service on every interface,
  // with the host's own name and addresses. Throws a tavrel::Error of kind
  // "mdns" when there is no daemon or the service cannot be added. A name
  // taken by another host gives way to avahi's alternative ("Name #2").
  static std::unique_ptr<MdnsAdvertiser> Start(MdnsService service);
  ~MdnsAdvertiser();  // withdraws the service and stops the client's thread

  // Replaces the advertised text record; safe from any thread.
  void UpdateTxt(const TxtRecord& txt);
  // The name in use now (after a collision, the alternative).
  std::string Name() const;

  struct State;

 private:
  explicit MdnsAdvertiser(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// A name cut to at most 63 bytes without splitting a UTF-8 character.
std::string MdnsInstanceName(std::string_view name);

}  // namespace tavrel::platform
