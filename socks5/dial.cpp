/*
 * Gives the default dialer, which ignores the context and calls the platform Dial.
 */
#include "socks5/dial.h"

namespace treacle::socks5 {

treacle::Result<std::shared_ptr<Conn>> defaultDial(Context, std::string_view network, std::string_view address) {
  return Dial(network, address);
}

}  // namespace treacle::socks5
