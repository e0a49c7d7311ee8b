// Where a rule's HTTP POST may connect: the home network by default, public
// addresses only when the action allows them, loopback only when the sender
// is set up for it, and never the unspecified, multicast, broadcast or
// link-local addresses (the cloud instance-metadata service lives there).
#pragma once

#include "base/ip.h"

namespace tavrel::actions {

// The IPv4 address an IPv6 address stands for, when it embeds one:
// IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d, not :: or ::1),
// NAT64 (64:ff9b::/96 and the local-use 64:ff9b:1::/48, last 32 bits),
// 6to4 (2002:AABB:CCDD::/48) and Teredo (2001::/32, the client address
// inverted in the last 32 bits). A zone is dropped. Anything else unchanged.
base::IpAddress Judged(const base::IpAddress& address);

// The address policy, first rule that applies: refused: unspecified,
// multicast, 0.0.0.0/8, broadcast, link-local (169.254/16 with the metadata
// address, fe80::/10) and fd00:ec2::254; loopback only with allow_loopback;
// private (10/8, 172.16/12, 192.168/16, fc00::/7) and 100.64/10 allowed;
// the rest only with allow_public.
bool AddrAllowed(const base::IpAddress& address, bool allow_public, bool allow_loopback = false);

}  // namespace tavrel::actions
