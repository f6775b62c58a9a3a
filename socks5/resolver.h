#pragma once

#include <string_view>

#include "platform/error.h"
#include "platform/ip.h"
#include "socks5/context.h"

namespace treacle::socks5 {

// Resolves the domain name of a request's destination. Called on connection
// threads at the same time, so an implementation must be safe for that.
class NameResolver {
 public:
  struct Resolved {
    Context ctx;
    IP ip;      // 4 or 16 bytes when found
    Error err;  // the lookup failure; its text names the host
  };
  virtual ~NameResolver() = default;
  virtual Resolved Resolve(Context ctx, std::string_view name) const = 0;
};

// Resolves with the system's name resolution, IPv4 and IPv6 alike, and picks
// one address: the first one that is not IPv4 for a name containing ':',
// otherwise the first IPv4 one, and the first found when none qualifies. An
// IPv4 address comes back in its 16-byte mapped form. The text of an IP
// address stands for that address without a lookup.
class DNSResolver : public NameResolver {
 public:
  Resolved Resolve(Context ctx, std::string_view name) const override;
};

}  // namespace treacle::socks5
