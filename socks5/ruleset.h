#pragma once

#include <memory>

#include "socks5/context.h"
#include "socks5/request.h"

namespace treacle::socks5 {

// Decides per request whether its command may go ahead. Called on connection
// threads at the same time, so an implementation must be safe for that.
class RuleSet {
 public:
  struct Allowed {
    Context ctx;
    bool ok = false;  // true permits the request
  };
  virtual ~RuleSet() = default;
  virtual Allowed Allow(Context ctx, const Request& req) const = 0;
};

// Permits the three commands whose flag is set, and nothing else.
class PermitCommand : public RuleSet {
 public:
  PermitCommand(bool connect, bool bind, bool associate)
      : EnableConnect(connect), EnableBind(bind), EnableAssociate(associate) {}

  Allowed Allow(Context ctx, const Request& req) const override;

  bool EnableConnect;
  bool EnableBind;
  bool EnableAssociate;
};

// A rule set that permits CONNECT, BIND and UDP ASSOCIATE.
std::shared_ptr<PermitCommand> PermitAll();

}  // namespace treacle::socks5
