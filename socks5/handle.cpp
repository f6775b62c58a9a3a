// Serving a parsed request: name resolution, rules, the CONNECT dial and the
// start of its two-way relay, and the refusal of BIND and UDP ASSOCIATE.

#include <memory>
#include <string_view>

#include "platform/format.h"
#include "platform/net.h"
#include "socks5/relay.h"
#include "socks5/socks5.h"

namespace treacle::socks5 {
namespace {

// Picks the reply for a failed dial from the words of its error text.
uint8_t replyForDialError(std::string_view text) {
  if (text.find("refused") != std::string_view::npos) return kConnectionRefused;
  if (text.find("network is unreachable") != std::string_view::npos) return kNetworkUnreachable;
  return kHostUnreachable;
}

}  // namespace

Error Server::handleRequest(Request& req, const std::shared_ptr<Conn>& conn) {
  Context ctx;
  AddrSpec& dest = *req.DestAddr;
  // Names are resolved whatever the command; IP destinations and the empty
  // name are not.
  if (!dest.FQDN.empty()) {
    NameResolver::Resolved found = config.Resolver->Resolve(ctx, dest.FQDN);
    if (found.err) {
      if (Error err = mustSendReply(*conn, kHostUnreachable, nullptr)) return err;
      return Errorf("Failed to resolve destination '%v': %v", dest.FQDN, found.err);
    }
    ctx = found.ctx;
    dest.IP = std::move(found.ip);
  }

  req.realDestAddr = req.DestAddr;
  if (config.Rewriter) {
    AddressRewriter::Rewritten rewritten = config.Rewriter->Rewrite(ctx, req);
    ctx = rewritten.ctx;
    req.realDestAddr = std::move(rewritten.addr);
  }

  switch (req.Command) {
    case kConnectCommand:
      return handleConnect(ctx, conn, req);
    case kBindCommand:
      return handleBind(ctx, *conn, req);
    case kAssociateCommand:
      return handleAssociate(ctx, *conn, req);
    default:
      if (Error err = mustSendReply(*conn, kCommandNotSupported, nullptr)) return err;
      return Errorf("Unsupported command: %v", req.Command);
  }
}

Error Server::handleConnect(Context ctx, const std::shared_ptr<Conn>& conn, Request& req) {
  RuleSet::Allowed allowed = config.Rules->Allow(ctx, req);
  if (!allowed.ok) {
    if (Error err = mustSendReply(*conn, kRuleFailure, nullptr)) return err;
    return Errorf("Connect to %v blocked by rules", req.DestAddr);
  }
  ctx = allowed.ctx;

  const std::string address = req.realDestAddr ? req.realDestAddr->Address() : std::string();
  auto dialed = config.Dial ? config.Dial(ctx, "tcp", address) : defaultDial(ctx, "tcp", address);
  // A callback that gives neither a connection nor an error has failed all
  // the same.
  if (dialed && *dialed == nullptr) dialed = Fail(Error::New("dial " + address + ": no connection"));
  if (!dialed) {
    uint8_t resp = replyForDialError(dialed.error().message());
    if (Error err = mustSendReply(*conn, resp, nullptr)) return err;
    return Errorf("Connect to %v failed: %v", req.DestAddr, dialed.error());
  }

  // From here on the outgoing connection is closed on every path, before the
  // connection driver closes the client connection. Closing it also wakes a
  // relay thread blocked on it.
  std::shared_ptr<Conn> target = std::move(*dialed);
  CloseOnExit closeTarget(*target);

  AddrSpec bind;
  if (auto local = std::dynamic_pointer_cast<const TCPAddr>(target->LocalAddr())) {
    bind.IP = local->ip;
    bind.Port = local->port;
  }
  if (Error err = mustSendReply(*conn, kSuccessReply, &bind)) return err;

  // The handler may return while a relay thread is still inside a read or a
  // write, so each thread shares ownership of everything it touches.
  auto errCh = std::make_shared<BoundedQueue<Error>>(2);
  std::shared_ptr<Reader> bufConn = req.bufConn;
  if (Error err = startCounted([target, bufConn, errCh] { proxy(*target, *bufConn, *errCh); })) {
    return Errorf("Failed to start relay: %v", err);
  }
  if (Error err = startCounted([conn, target, errCh] { proxy(*conn, *target, *errCh); })) {
    // The closes on the way out end the first relay thread.
    return Errorf("Failed to start relay: %v", err);
  }

  // The first failure ends the exchange at once; otherwise both directions
  // must reach end of stream.
  for (int i = 0; i < 2; ++i) {
    Error err = errCh->Take();
    if (err) return err;
  }
  return {};
}

namespace {

// BIND and UDP ASSOCIATE are put to the rule set and then refused with reply
// 7, which is no error; a refusal by the rules gets reply 2 and `blocked`.
Error refuseAfterRules(const Config& config, Context ctx, Conn& conn, Request& req, std::string_view blocked) {
  if (!config.Rules->Allow(ctx, req).ok) {
    if (Error err = mustSendReply(conn, kRuleFailure, nullptr)) return err;
    return Errorf(blocked, req.DestAddr);
  }
  if (Error err = mustSendReply(conn, kCommandNotSupported, nullptr)) return err;
  return {};
}

}  // namespace

Error Server::handleBind(Context ctx, Conn& conn, Request& req) {
  return refuseAfterRules(config, ctx, conn, req, "Bind to %v blocked by rules");
}

Error Server::handleAssociate(Context ctx, Conn& conn, Request& req) {
  return refuseAfterRules(config, ctx, conn, req, "Associate to %v blocked by rules");
}

}  // namespace treacle::socks5
