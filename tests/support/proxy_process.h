#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"
#include "tests/support/subprocess.h"

namespace treacle::testing {

// The real binary as a child process on a free loopback port, ready once it
// answers a greeting (a client that stops there is not logged). `launcher`,
// when given, goes before the binary on the command line and starts it: a
// limit (prlimit) or a shell that closes descriptors.
class RunningProxy {
 public:
  RunningProxy(const std::string& rate, const std::string& latency, const std::vector<std::string>& launcher = {});
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *proc_; }

 private:
  int port_;
  std::unique_ptr<Process> proc_;
};

// A port on 127.0.0.1 that nothing listens on (at the moment of the call).
int FreePort();

// Opens a CONNECT to 127.0.0.1:port through the proxy with raw bytes, checks
// that the reply has the code `wantReply`, and returns the connection.
std::shared_ptr<Conn> SocksConnect(const std::string& proxy, int port, uint8_t wantReply);

}  // namespace treacle::testing
