// treacle: a SOCKS5 proxy that degrades every connection it opens on a
// client's behalf, with a fixed pause before every read and every write and a
// bandwidth cap per direction shared by all open outgoing connections.

#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "conn.h"
#include "iocontrol/pool.h"
#include "options.h"
#include "platform/flags.h"
#include "platform/process.h"
#include "socks5/socks5.h"

namespace treacle {
namespace {

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Every way the process ends gives status 2. _exit, not exit: detached
// connection threads may still be running, and static destructors must not
// pull their objects away from under them.
[[noreturn]] void Exit2() { _exit(2); }

int Main(int argc, char** argv) {
  InitProcess();

  FlagSet flags(argc > 0 ? argv[0] : "treacle");
  std::string* listen = flags.String("listen", kListenHelp);
  std::string* ratekpbs = flags.String("rate", kRateHelp);
  std::string* latencyms = flags.String("latency", kLatencyHelp);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kParsed:
      break;
    case FlagSet::Outcome::kHelp:
      WriteAll(2, flags.Usage());
      Exit2();
    case FlagSet::Outcome::kError:
      WriteAll(2, flags.message() + "\n" + flags.Usage());
      Exit2();
  }

  Options opts;
  std::vector<std::string> verrs = Validate(*listen, *ratekpbs, *latencyms, opts);
  if (!verrs.empty()) {
    WriteAll(2, flags.Usage());
    std::string out = "\n";
    for (const auto& m : verrs) out += m + "\n";
    WriteAll(1, out);
    Exit2();
  }

  latency = Duration{opts.latency} * Millisecond;
  int32_t total = TotalRate(opts.rate);
  rpool = iocontrol::NewReaderPool(total, 10 * Millisecond);
  wpool = iocontrol::NewWriterPool(total, 10 * Millisecond);

  // The configuration lives for the rest of the process: the server refers
  // to it from every connection thread.
  auto* conf = new socks5::Config();
  conf->Dial = dial;
  auto server = socks5::New(*conf);
  Error err = server ? (*server)->ListenAndServe("tcp", opts.listen) : server.error();
  WriteAll(2, std::string(err.message()) + "\n");
  Exit2();
}

}  // namespace
}  // namespace treacle

int main(int argc, char** argv) {
  try {
    return treacle::Main(argc, argv);
  } catch (const std::bad_alloc&) {
    // Before serving, or in the accept loop beyond its own recovery: the
    // process cannot go on, and ends the way every other way out does.
    static constexpr char kText[] = "cannot allocate memory\n";
    (void)!::write(2, kText, sizeof kText - 1);
    _exit(2);
  }
}
