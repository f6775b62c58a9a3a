/*
 * Turns a system lookup into one address. A failed or empty lookup becomes an error, and an IPv4
 * pick is returned in 16-byte mapped form.
 */
#include "socks5/resolver.h"

#include "platform/format.h"
#include "platform/net.h"

namespace treacle::socks5 {

NameResolver::Resolved DNSResolver::Resolve(Context ctx, std::string_view name) const {
  auto found = LookupIP(name);
  if (!found) return {ctx, IP(), found.error()};
  if (found->empty()) return {ctx, IP(), Errorf("lookup %s: no such host", name)};
  const bool wantV6 = name.find(':') != std::string_view::npos;
  const IP* chosen = &found->front();
  for (const IP& ip : *found) {
    // To4 having a value marks IPv4. A name containing ':' takes the first non-IPv4 address, any
    // other takes the first IPv4 one.
    if (ip.To4().has_value() != wantV6) {
      chosen = &ip;
      break;
    }
  }
  if (auto v4 = chosen->To4()) return {ctx, IP::V4Mapped((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]), {}};
  return {ctx, *chosen, {}};
}

}  // namespace treacle::socks5
