/*
 * Starts the proxy binary as a child process and opens raw CONNECT requests through it for tests.
 * EXPECT and ADD_FAILURE record failures without stopping, so callers get a null connection or an
 * unready proxy.
 */
#include "tests/support/proxy_process.h"

#include <gtest/gtest.h>

namespace treacle::testing {

int FreePort() {
  auto l = Listen("tcp", "127.0.0.1:0");
  // The listener closes when l goes, so the port is free again but may be taken before use.
  return l ? (*l)->Address()->port : 0;
}

RunningProxy::RunningProxy(const std::string& rate, const std::string& latency,
                           const std::vector<std::string>& launcher)
    : port_(FreePort()) {
  std::vector<std::string> argv = launcher;
  // The launcher's words come first, so it runs the binary with the remaining arguments.
  argv.insert(argv.end(), {ProgramPath(), "-listen", address(), "-rate", rate, "-latency", latency});
  proc_ = std::make_unique<Process>(argv);
  // Up to 500 tries 10 ms apart, about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (auto c = Dial("tcp", address())) {
      uint8_t reply[2];
      // Ready only once the greeting is written and a two-byte answer comes back; otherwise it
      // retries.
      if (!(*c)->Write(AsBytes(std::string{5, 1, 0})).err && !ReadFull(**c, reply).err) return;
    }
    Sleep(10 * Millisecond);
  }
  ADD_FAILURE() << "the proxy never started listening: " << proc_->Err();
}

std::shared_ptr<Conn> SocksConnect(const std::string& proxy, int port, uint8_t wantReply) {
  auto c = Dial("tcp", proxy);
  EXPECT_TRUE(c.has_value());
  if (!c) return nullptr;
  // The port goes high byte first: 8080 becomes 31, 144.
  std::string hello = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 255)};
  EXPECT_FALSE((*c)->Write(AsBytes(hello)).err);
  uint8_t reply[12];
  // Both answers are read together, twelve bytes, and indexes 2 and 3 begin the second one.
  EXPECT_FALSE(ReadFull(**c, reply).err);
  EXPECT_EQ(reply[0], 5);
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(reply[2], 5);
  EXPECT_EQ(reply[3], wantReply);
  return *c;
}

}  // namespace treacle::testing
