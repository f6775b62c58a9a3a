#include "socks5/userpass.h"

#include <span>
#include <string>

#include "platform/format.h"
#include "socks5/errors.h"

namespace treacle::socks5 {
namespace {

std::span<uint8_t> bytesOf(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

// Overwrites the password once the store has seen it, so that it does not
// linger in freed memory. The volatile stores cannot be dropped as dead.
void scrub(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

}  // namespace

Result<std::unique_ptr<AuthContext>> UserPassAuthenticator::Authenticate(Reader& reader, Writer& writer) {
  // The byte counts of the writes are not looked at: a write that fails says so.
  const uint8_t selection[] = {kSocks5Version, kUserPassAuth};
  if (Error err = writer.Write(selection).err) return Fail(err);

  // Byte 0 is VER, byte 1 ULEN; byte 0 is reused for PLEN below.
  uint8_t header[2] = {0, 0};
  if (Error err = ReadFull(reader, header).err) return Fail(err);
  if (header[0] != kUserPassVersion) return Fail(Errorf("Unsupported auth version: %v", header[0]));

  std::string user(header[1], '\0');
  if (Error err = ReadFull(reader, bytesOf(user)).err) return Fail(err);

  // PLEN is a field that stands alone: one plain read of one byte. A read
  // that delivers nothing leaves VER, 1, in its place.
  if (Error err = ReadByte(reader, header[0])) return Fail(err);
  std::string password(header[0], '\0');
  if (Error err = ReadFull(reader, bytesOf(password)).err) {
    scrub(password);
    return Fail(err);
  }

  const bool valid = Credentials->Valid(user, password);
  scrub(password);

  const uint8_t status[] = {kUserPassVersion, valid ? kUserPassSuccess : kUserPassFailure};
  if (Error err = writer.Write(status).err) return Fail(err);
  if (!valid) return Fail(UserAuthFailed);

  auto ctx = std::make_unique<AuthContext>();
  ctx->Method = kUserPassAuth;
  ctx->Payload.emplace("Username", std::move(user));
  return ctx;
}

}  // namespace treacle::socks5
