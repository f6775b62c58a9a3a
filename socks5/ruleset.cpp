/*
 * Answers a request with the enable flag that matches its command and returns the context
 * unchanged; PermitAll sets all three flags.
 */
#include "socks5/ruleset.h"

namespace treacle::socks5 {

RuleSet::Allowed PermitCommand::Allow(Context ctx, const Request& req) const {
  switch (req.Command) {
    case kConnectCommand:
      return {ctx, EnableConnect};
    case kBindCommand:
      return {ctx, EnableBind};
    case kAssociateCommand:
      return {ctx, EnableAssociate};
    // An unknown command code is refused, whatever the flags say.
    default:
      return {ctx, false};
  }
}

std::shared_ptr<PermitCommand> PermitAll() { return std::make_shared<PermitCommand>(true, true, true); }

}  // namespace treacle::socks5
