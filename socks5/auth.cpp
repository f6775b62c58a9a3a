#include "socks5/auth.h"

#include "socks5/errors.h"

namespace treacle::socks5 {

Result<std::unique_ptr<AuthContext>> NoAuthAuthenticator::Authenticate(Reader&, Writer& writer) {
  const uint8_t reply[] = {kSocks5Version, kNoAuth};
  // The byte count is not looked at: a write that fails says so.
  if (Error err = writer.Write(reply).err) return Fail(err);
  return std::make_unique<AuthContext>(AuthContext{kNoAuth, {}});
}

Result<std::vector<uint8_t>> readMethods(Reader& r) {
  // Starts as 0, so a read that delivers nothing gives no methods.
  uint8_t count = 0;
  if (Error err = ReadByte(r, count)) return Fail(err);
  std::vector<uint8_t> methods(count);
  if (Error err = ReadFull(r, methods).err) return Fail(err);
  return methods;
}

Error noAcceptableAuth(Writer& conn) {
  const uint8_t reply[] = {kSocks5Version, kNoAcceptable};
  // The client is turned away whatever becomes of these two bytes.
  (void)conn.Write(reply);
  return NoSupportedAuth;
}

}  // namespace treacle::socks5
