#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/ip.h"
#include "platform/log.h"
#include "platform/net.h"
#include "socks5/auth.h"
#include "socks5/context.h"
#include "socks5/dial.h"
#include "socks5/errors.h"
#include "socks5/request.h"
#include "socks5/resolver.h"
#include "socks5/ruleset.h"

namespace treacle::socks5 {

// The server's configuration. The caller owns the record and fills what it
// wants; New writes the defaults into the fields left empty. The server keeps
// a reference to this very record, so it must outlive the server and must not
// change after New: connection threads read it without a lock.
struct Config {
  // The methods offered. Default: no authentication alone, or the
  // username/password method over Credentials when that is set. Read only by
  // New.
  std::vector<std::shared_ptr<Authenticator>> AuthMethods;
  // User names and passwords; read only by New, and only while AuthMethods is
  // empty. No default.
  std::shared_ptr<CredentialStore> Credentials;
  // Resolves domain-name destinations. Default: a DNSResolver.
  std::shared_ptr<NameResolver> Resolver;
  // Decides which commands go ahead. Default: PermitAll().
  std::shared_ptr<RuleSet> Rules;
  // Rewrites the destination before the dial. No default.
  std::shared_ptr<AddressRewriter> Rewriter;
  // Not read by the server. No default.
  treacle::IP BindIP;
  // Receives the log line of a failed connection. Default: standard output,
  // empty prefix, date and time.
  std::shared_ptr<treacle::Logger> Logger;
  // Opens the outgoing connection of a CONNECT. No default: while it is
  // empty, CONNECT uses defaultDial.
  DialFunc Dial;
};

class Server;

// Writes the defaults into `conf` and makes a server over it. Never fails.
Result<std::unique_ptr<Server>> New(Config& conf);

// A SOCKS5 server. Made by New and read-only afterwards: every connection
// thread shares it without a lock. It has no stop operation; it must outlive
// every thread it started (see LiveThreads).
class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `addr` and serves. Returns only on failure: the listen error
  // unchanged, or the accept error that ended Serve.
  Error ListenAndServe(std::string_view network, std::string_view addr);

  // The accept loop: gives every accepted connection a thread of its own
  // running ServeConn. Returns the first accept failure that concerns the
  // listener itself (closing the listener ends it with ErrClosed); when the
  // process runs out of descriptors, memory or buffers it pauses and accepts
  // again instead. The listener is left open.
  Error Serve(TCPListener& l);

  // Serves one client connection to its end: handshake, request and its
  // handling. Closes the connection on every path and returns the error that
  // ended it; a failure is also logged, as one line, unless the request
  // itself was malformed.
  Error ServeConn(std::shared_ptr<Conn> conn);

  // The number of threads this server has started that are still running:
  // one per connection being served and one per relay direction. Once it is
  // 0, no thread of the server touches the server or its configuration.
  int LiveThreads() const { return live_.load(std::memory_order_acquire); }

  // The inner steps of ServeConn; public for tests, called by nobody else.

  // Method negotiation: reads the client's methods from `bufConn` and runs
  // the first one the server has, which writes to `conn`.
  Result<std::unique_ptr<AuthContext>> authenticate(Writer& conn, Reader& bufConn);
  // Resolves, rewrites and dispatches one request; every outcome is answered
  // with one reply before it returns.
  Error handleRequest(Request& req, const std::shared_ptr<Conn>& conn);
  // Dials, answers and relays both ways until the first relay error or until
  // both directions have ended. May return while a relay thread is still
  // inside a read or write; that thread shares ownership of all it touches.
  Error handleConnect(Context ctx, const std::shared_ptr<Conn>& conn, Request& req);
  Error handleBind(Context ctx, Conn& conn, Request& req);
  Error handleAssociate(Context ctx, Conn& conn, Request& req);

  // The configuration given to New.
  Config& config;
  // Method code to authenticator, built once by New; the negotiation looks
  // codes up here, never in Config::AuthMethods.
  const std::map<uint8_t, std::shared_ptr<Authenticator>> authMethods;

 private:
  friend Result<std::unique_ptr<Server>> New(Config& conf);
  Server(Config& conf, std::map<uint8_t, std::shared_ptr<Authenticator>> methods)
      : config(conf), authMethods(std::move(methods)) {}

  // ServeConn without its guards: the close on the way out and the catch of
  // a failed allocation.
  Error serveConn(const std::shared_ptr<Conn>& conn, treacle::Logger& log);

  // Starts `fn` on a thread of its own, counted in live_ until fn and all it
  // captured are gone. A thread that cannot be started is an error, and fn
  // is dropped without running. Never throws.
  Error startCounted(std::function<void()> fn);

  std::atomic<int> live_{0};
};

}  // namespace treacle::socks5
