#pragma once

namespace treacle::socks5 {

// The request context handed through the policy calls (resolver, rule set,
// rewriter) and on to the dial callback. The server always starts a request
// with the empty context: never cancelled, no deadline, no values. Policies
// may return it unchanged; nothing in the server looks into it.
struct Context {};

}  // namespace treacle::socks5
