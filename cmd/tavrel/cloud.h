// cloud (link, status, unlink), alarms and netcheck: the hub's connections.
// cloud goes through a running worker and otherwise talks to the cloud
// service itself with the hub's identity key; alarms needs the worker;
// netcheck looks at the home network once and changes nothing.
#pragma once

#include <string>

#include "cli.h"
#include "cloud/cloud.h"

namespace tavrel::cmd {

void Cloud(Args args);
void Alarms(Args args);
void Netcheck(Args args);

// What the direct cloud paths work with (tests give the fake cloud's CA).
struct CloudFiles {
  std::string data;
  std::string identity;    // default <data>/identity.json
  std::string cloud_link;  // default <data>/cloud.json
  cloud::CloudOptions options = {};
};

// The direct paths, used when no worker runs; they print as the command.
void CloudLinkDirect(const CloudFiles& files, const std::string& url, const std::string& token,
                     const std::string& name);
void CloudStatusDirect(const CloudFiles& files);
void CloudUnlinkDirect(const CloudFiles& files, bool force);

// A link token from where the user put it: "-" reads one line of standard
// input, "@<file>" reads a file only its owner can read. Refuses empty
// tokens, tokens over 512 bytes and tokens holding a line break or any
// other control character.
std::string ReadLinkToken(const std::string& arg);

}  // namespace tavrel::cmd
