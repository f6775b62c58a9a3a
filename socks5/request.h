#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/ip.h"
#include "platform/net.h"
#include "socks5/auth.h"
#include "socks5/context.h"

namespace treacle::socks5 {

// Commands.
inline constexpr uint8_t kConnectCommand = 1;
inline constexpr uint8_t kBindCommand = 2;
inline constexpr uint8_t kAssociateCommand = 3;

// Address types.
inline constexpr uint8_t kIPv4Address = 1;
inline constexpr uint8_t kFQDNAddress = 3;
inline constexpr uint8_t kIPv6Address = 4;

// Reply codes.
inline constexpr uint8_t kSuccessReply = 0;
inline constexpr uint8_t kServerFailure = 1;
inline constexpr uint8_t kRuleFailure = 2;
inline constexpr uint8_t kNetworkUnreachable = 3;
inline constexpr uint8_t kHostUnreachable = 4;
inline constexpr uint8_t kConnectionRefused = 5;
inline constexpr uint8_t kTTLExpired = 6;
inline constexpr uint8_t kCommandNotSupported = 7;
inline constexpr uint8_t kAddrTypeNotSupported = 8;

// An address as the protocol carries it: a domain name, an IP address, or
// both once a name has been resolved.
struct AddrSpec {
  // The name exactly as the client sent it (0 to 255 bytes of any value);
  // empty when the client sent an IP address.
  std::string FQDN;
  // 0 bytes (none known), 4, or 16; an IPv4 address may be in its 16-byte
  // mapped form, and both forms give the same texts and the same reply.
  treacle::IP IP;
  int32_t Port = 0;

  // The display form, used in messages: "name (ip):port", or "ip:port" with
  // an IPv6 address written without brackets.
  std::string String() const;
  // The dial form, host and port: the IP address when there is one (IPv6 in
  // brackets), else the name, else nothing before the colon.
  std::string Address() const;
};

// One client request. It belongs to the connection's thread; only the
// buffered reader it refers to may outlive it, in the relay.
struct Request {
  // Always 5.
  uint8_t Version = kSocks5Version;
  // The command byte as received, any value.
  uint8_t Command = 0;
  // What method negotiation produced; set by the connection driver.
  std::unique_ptr<socks5::AuthContext> AuthContext;
  // The client's address; set by the connection driver for a TCP client.
  std::shared_ptr<AddrSpec> RemoteAddr;
  // The destination the client asked for; request handling stores the
  // resolved address of a name into it.
  std::shared_ptr<AddrSpec> DestAddr;
  // The address that CONNECT dials: DestAddr itself, or what a rewriter gave.
  std::shared_ptr<AddrSpec> realDestAddr;
  // The client connection's buffered reader, from which the request was read
  // and from which the relay carries on, so no byte behind the request is lost.
  std::shared_ptr<Reader> bufConn;
};

// Reads the request header and the destination address from `bufConn`. A
// header failure is wrapped; an address failure comes back unwrapped, so that
// unrecognizedAddrType can be recognised by identity. Consumes exactly the
// request's bytes.
Result<std::unique_ptr<Request>> NewRequest(std::shared_ptr<Reader> bufConn);

// Reads the address type, the address and the big-endian port.
Result<AddrSpec> readAddrSpec(Reader& r);

// Writes one reply in one write. With no address the reply carries 0.0.0.0
// and port 0. Fails without writing anything when the address has no form
// that the protocol can carry.
Error sendReply(Writer& w, uint8_t resp, const AddrSpec* addr);

// sendReply for a reply that must reach the client before the handler goes
// on: a failed send comes back wrapped, ready to be the handler's own error.
Error mustSendReply(Writer& w, uint8_t resp, const AddrSpec* addr);

// Chooses the address that CONNECT dials. Called on connection threads at the
// same time, so an implementation must be safe for that.
class AddressRewriter {
 public:
  struct Rewritten {
    Context ctx;
    std::shared_ptr<AddrSpec> addr;
  };
  virtual ~AddressRewriter() = default;
  virtual Rewritten Rewrite(Context ctx, const Request& req) const = 0;
};

}  // namespace treacle::socks5
