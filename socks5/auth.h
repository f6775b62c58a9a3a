#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace treacle::socks5 {

inline constexpr uint8_t kSocks5Version = 5;

// Method codes of the method negotiation.
inline constexpr uint8_t kNoAuth = 0;
inline constexpr uint8_t kUserPassAuth = 2;
inline constexpr uint8_t kNoAcceptable = 0xFF;

// What authentication learned about one client connection. The method makes
// it; once the connection driver has stored it in the request, the request
// owns it.
struct AuthContext {
  // The code of the method that ran.
  uint8_t Method = 0;
  // Empty for the no-authentication method; the username/password method
  // stores the user name under "Username".
  std::map<std::string, std::string> Payload;
};

// One authentication method. A single authenticator serves every client
// connection, each on its own thread, so it keeps no state of a connection.
class Authenticator {
 public:
  virtual ~Authenticator() = default;

  // Runs the method's whole exchange once the server has chosen the method,
  // starting with the two-byte method-selection reply. Reads the client's
  // bytes from `reader` (the connection's buffered reader) and writes to
  // `writer` (the connection itself). Returns a new context when the client
  // may go on, else the error that ended the exchange.
  virtual Result<std::unique_ptr<AuthContext>> Authenticate(Reader& reader, Writer& writer) = 0;

  // The method code served.
  virtual uint8_t GetCode() const = 0;
};

// Method 0: no authentication.
class NoAuthAuthenticator : public Authenticator {
 public:
  // Writes 05 00 in one write and reads nothing. A failed write fails the
  // negotiation.
  Result<std::unique_ptr<AuthContext>> Authenticate(Reader& reader, Writer& writer) override;
  uint8_t GetCode() const override { return kNoAuth; }
};

// User names and passwords for the username/password method
// (UserPassAuthenticator, socks5/userpass.h). Called from several connection
// threads at once, so an implementation must be safe for that. The texts are
// exactly the bytes the client sent (0 to 255 of them, zero bytes included).
// The password must not reach any error text or log line.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // True accepts the pair.
  virtual bool Valid(std::string_view user, std::string_view password) const = 0;
};

// Reads NMETHODS (one plain read of one byte) and then exactly NMETHODS
// method codes. A read error is returned unwrapped.
Result<std::vector<uint8_t>> readMethods(Reader& r);

// Tells the client that none of its methods is acceptable (05 FF, one write
// whose outcome is ignored) and returns NoSupportedAuth.
Error noAcceptableAuth(Writer& conn);

}  // namespace treacle::socks5
