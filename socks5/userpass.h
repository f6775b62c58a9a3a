#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/error.h"
#include "platform/io.h"
#include "socks5/auth.h"

namespace treacle::socks5 {

// The sub-negotiation of the username/password method.
inline constexpr uint8_t kUserPassVersion = 1;
inline constexpr uint8_t kUserPassSuccess = 0;
inline constexpr uint8_t kUserPassFailure = 1;

// A credential store that is always there: shared ownership of a store that
// can never be empty. The only way to make one is From, which refuses a null
// store, so an authenticator built over it can never meet a missing store.
class CredentialsRef {
 public:
  // Shares `store`; nothing when `store` is null.
  static std::optional<CredentialsRef> From(std::shared_ptr<const CredentialStore> store) {
    if (!store) return std::nullopt;
    return CredentialsRef(std::move(store));
  }

  // Copies share the store. No move is declared, so moving copies: a
  // moved-from reference would otherwise be left empty.
  CredentialsRef(const CredentialsRef&) = default;
  CredentialsRef& operator=(const CredentialsRef&) = default;

  const CredentialStore& operator*() const { return *store_; }
  const CredentialStore* operator->() const { return store_.get(); }
  // The store itself, never null; for telling which store is shared.
  const CredentialStore* get() const { return store_.get(); }

 private:
  explicit CredentialsRef(std::shared_ptr<const CredentialStore> store) : store_(std::move(store)) {}

  std::shared_ptr<const CredentialStore> store_;
};

// Method 2: a user name and a password, checked by a credential store.
// One authenticator serves every client connection, each on its own thread;
// it changes nothing of its own during an exchange, so the store must be
// safe to call from several threads at once. socks5::New makes one over
// Config::Credentials when that is set and no method list is given.
class UserPassAuthenticator : public Authenticator {
 public:
  explicit UserPassAuthenticator(CredentialsRef credentials) : Credentials(std::move(credentials)) {}

  // Writes 05 02, reads the sub-negotiation (version 1, the user name, the
  // password), asks the store once, and answers 01 00 or 01 01. On success
  // the context names the user under "Username". Reads nothing beyond the
  // password, so a request sent without waiting stays in `reader`. Read and
  // write errors are returned unchanged; a rejected pair is UserAuthFailed.
  // No error text carries the user name or the password.
  Result<std::unique_ptr<AuthContext>> Authenticate(Reader& reader, Writer& writer) override;

  // Always 2, whatever the store.
  uint8_t GetCode() const override { return kUserPassAuth; }

  // The store that decides. Shared with the configuration, never owned alone.
  const CredentialsRef Credentials;
};

}  // namespace treacle::socks5
