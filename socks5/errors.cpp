/*
 * Defines the sentinel error values that socks5/errors.h declares, each with its fixed message
 * text.
 */
#include "socks5/errors.h"

namespace treacle::socks5 {

TREACLE_DEFINE_SENTINEL(UserAuthFailed, "User authentication failed");
TREACLE_DEFINE_SENTINEL(NoSupportedAuth, "No supported authentication mechanism");
TREACLE_DEFINE_SENTINEL(unrecognizedAddrType, "Unrecognized address type");

}  // namespace treacle::socks5
