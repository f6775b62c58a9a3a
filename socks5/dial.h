#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/net.h"
#include "socks5/context.h"

namespace treacle::socks5 {

// The dial callback: (context, network, address "host:port") to a connection
// or an error whose text decides the reply code. Called on the client
// connection's thread; the connection it returns must let Close interrupt a
// Read or Write blocked on another thread.
using DialFunc = std::function<treacle::Result<std::shared_ptr<Conn>>(Context, std::string_view network,
                                                                     std::string_view address)>;

// The dialer used when the configuration has none: a plain TCP connect.
treacle::Result<std::shared_ptr<Conn>> defaultDial(Context ctx, std::string_view network, std::string_view address);

}  // namespace treacle::socks5
