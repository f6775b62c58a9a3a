#include "socks5/auth.h"

namespace treacle::socks5 {

// The username/password method is not part of this build yet. Until it is, a
// server configured with a credential store offers no method, so every client
// is refused with 05 FF: a store never lets a client in unchecked.
std::shared_ptr<Authenticator> NewUserPassAuthenticator(std::shared_ptr<CredentialStore>) { return nullptr; }

}  // namespace treacle::socks5
