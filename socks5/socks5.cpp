#include "socks5/socks5.h"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "platform/bufio.h"
#include "platform/format.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "socks5/userpass.h"

namespace treacle::socks5 {
namespace {

// The pauses between accepts while the process has run out of descriptors,
// memory or buffers: short at first, so that a burst costs little, and never
// so long that the server seems dead once resources are back.
constexpr Duration kFirstAcceptPause = 5 * Millisecond;
constexpr Duration kLastAcceptPause = 1 * Second;

// A destination name carries whatever bytes the client chose, and it shows
// in the log line of a failed request. A line break among them would split
// the connection's one line or forge further lines, so carriage returns and
// line feeds are written as the two characters \r and \n.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Server>> New(Config& conf) {
  if (conf.AuthMethods.empty()) {
    // A configured store makes the username/password method the only one:
    // such a server lets no client in unchecked.
    if (auto store = CredentialsRef::From(conf.Credentials)) {
      conf.AuthMethods.push_back(std::make_shared<UserPassAuthenticator>(*store));
    } else {
      conf.AuthMethods.push_back(std::make_shared<NoAuthAuthenticator>());
    }
  }
  if (!conf.Resolver) conf.Resolver = std::make_shared<DNSResolver>();
  if (!conf.Rules) conf.Rules = PermitAll();
  if (!conf.Logger) conf.Logger = std::make_shared<treacle::Logger>(STDOUT_FILENO, "", treacle::Logger::kStandard);

  // A later authenticator with the same code replaces an earlier one.
  std::map<uint8_t, std::shared_ptr<Authenticator>> methods;
  for (const auto& a : conf.AuthMethods) {
    if (a) methods[a->GetCode()] = a;
  }
  return std::unique_ptr<Server>(new Server(conf, std::move(methods)));
}

Error Server::ListenAndServe(std::string_view network, std::string_view addr) {
  auto l = Listen(network, addr);
  if (!l) return l.error();
  return Serve(**l);
}

Error Server::Serve(TCPListener& l) {
  Duration pause = 0;
  for (;;) {
    Error err;
    try {
      auto accepted = l.Accept();
      if (accepted) {
        std::shared_ptr<Conn> conn = std::move(*accepted);
        // A connection without a thread is turned away; the others go on.
        if (startCounted([this, conn] { (void)ServeConn(conn); })) (void)conn->Close();
      } else {
        err = accepted.error();
      }
    } catch (const std::bad_alloc&) {
      // A connection accepted meanwhile is dropped, which closes it.
      err = ErrNoMemory;
    }
    if (!err) {
      pause = 0;
      continue;
    }
    if (!IsTemporaryAcceptError(err)) return err;
    // Out of descriptors, memory or buffers: the listener is fine, and
    // connections that end free what the next accept needs.
    pause = pause == 0 ? kFirstAcceptPause : std::min(pause * 2, kLastAcceptPause);
    Sleep(pause);
  }
}

Error Server::startCounted(std::function<void()> fn) {
  live_.fetch_add(1, std::memory_order_acq_rel);
  Error err;
  try {
    err = StartThread([this, fn = std::move(fn)]() mutable {
      // However fn ends (a return, an exception that the thread's last stop
      // catches, or the unwind of a thread ended from inside it), what it
      // holds (connections, buffers, queue) is dropped before the count says
      // that this thread is done with the server.
      struct Done {
        std::function<void()>& fn;
        std::atomic<int>& live;
        ~Done() {
          fn = nullptr;
          live.fetch_sub(1, std::memory_order_acq_rel);
        }
      } done{fn, live_};
      fn();
    });
  } catch (const std::bad_alloc&) {
    err = ErrNoMemory;
  }
  if (err) live_.fetch_sub(1, std::memory_order_acq_rel);
  return err;
}

Error Server::ServeConn(std::shared_ptr<Conn> conn) {
  CloseOnExit closer(*conn);
  treacle::Logger& log = *config.Logger;
  // A failed allocation ends this connection alone. Everything it set up is
  // released on the way out: the closes, the pool registrations of its
  // outgoing connection, and the relay threads, which end once their
  // connections are closed. The line cannot be formatted, so it is fixed.
  try {
    return serveConn(conn, log);
  } catch (const std::bad_alloc&) {
    log.Output("[ERR] socks: cannot allocate memory");
    return ErrNoMemory;
  }
}

Error Server::serveConn(const std::shared_ptr<Conn>& conn, treacle::Logger& log) {
  auto logLine = [&log](std::string_view format, const Error& err) {
    log.Output(oneLine(Format(format, err)));
  };

  // Every read from the client goes through this buffer, so bytes that come
  // with a handshake field wait there for whoever reads next.
  auto bufConn = std::make_shared<BufferedReader>(conn);

  // Starts as 0: a read that delivers nothing fails the version check.
  uint8_t version = 0;
  if (Error err = ReadByte(*bufConn, version)) {
    logLine("[ERR] socks: Failed to get version byte: %v", err);
    return err;
  }
  if (version != kSocks5Version) {
    Error err = Errorf("Unsupported SOCKS version: %v", std::vector<uint8_t>{version});
    logLine("[ERR] socks: %v", err);
    return err;
  }

  auto auth = authenticate(*conn, *bufConn);
  if (!auth) {
    Error err = Errorf("Failed to authenticate: %v", auth.error());
    logLine("[ERR] socks: %v", err);
    return err;
  }

  // A malformed request is not logged.
  auto req = NewRequest(bufConn);
  if (!req) {
    if (req.error() == unrecognizedAddrType) {
      if (Error err = mustSendReply(*conn, kAddrTypeNotSupported, nullptr)) return err;
    }
    return Errorf("Failed to read destination address: %v", req.error());
  }
  (*req)->AuthContext = std::move(*auth);
  if (auto client = std::dynamic_pointer_cast<const TCPAddr>(conn->RemoteAddr())) {
    (*req)->RemoteAddr = std::make_shared<AddrSpec>(AddrSpec{"", client->ip, client->port});
  }

  if (Error handled = handleRequest(**req, conn)) {
    Error err = Errorf("Failed to handle request: %v", handled);
    logLine("[ERR] socks: %v", err);
    return err;
  }
  return {};
}

Result<std::unique_ptr<AuthContext>> Server::authenticate(Writer& conn, Reader& bufConn) {
  auto methods = readMethods(bufConn);
  if (!methods) return Fail(Errorf("Failed to get auth methods: %v", methods.error()));
  // The client's order decides; the first method the server has is run, and
  // its outcome is final.
  for (uint8_t code : *methods) {
    auto found = authMethods.find(code);
    if (found != authMethods.end()) return found->second->Authenticate(bufConn, conn);
  }
  return Fail(noAcceptableAuth(conn));
}

}  // namespace treacle::socks5
