// The command line of the real binary: what each argument list writes on
// standard error and standard output, and the exit status.

#include <gtest/gtest.h>

#include "platform/net.h"
#include "tests/support/subprocess.h"

namespace treacle {
namespace {

using testing::ProcessResult;
using testing::ProgramPath;
using testing::RunProcess;

// The help text the binary is expected to print, naming the program path as invoked and listing
// the flags in name order.
std::string Usage() {
  return "Usage of " + ProgramPath() +
         ":\n"
         "  -latency string\n"
         "    \tLatency to add to operations, in ms (required)\n"
         "  -listen string\n"
         "    \taddress to listen on, e.g 127.0.0.1:8000 (required)\n"
         "  -rate string\n"
         "    \trate to limit to, in kpbs (required)\n";
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;  // after the usage text is substituted for "USAGE"
  // Expected standard output, where the binary writes its check messages.
  std::string out;
};

// Replaces only the first "USAGE"; 5 is its length.
std::string Expand(std::string text) {
  size_t at = text.find("USAGE");
  if (at != std::string::npos) text.replace(at, 5, Usage());
  return text;
}

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, TextsAndStatus) {
  const auto& c = GetParam();
  std::vector<std::string> argv = {ProgramPath()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  ProcessResult res = RunProcess(argv);
  // Every case, help included, is expected to exit with status 2.
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(res.err, Expand(c.err));
  EXPECT_EQ(res.out, c.out);
}

// Each unset flag is reported, and an unset rate or latency also fails the numeric check, so both
// lines appear after a leading empty line.
const std::string kAllMissing =
    "\nlisten is a required flag\nrate is a required flag\nlatency is a required flag\n"
    "ratekbps needs to be numeric only\nlatency needs to be numeric only\n";

// A value is taken whatever it looks like: in ValueTakenWhateverItLooksLike, "-rate" becomes the
// listen address and "7" is a plain word that ends parsing. A first plain word, "--" or "-" also
// ends parsing and leaves every flag unset. 2147483648 is one above the largest 32-bit signed int
// and is reported as not numeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"NoArguments", {}, "USAGE", kAllMissing},
        CommandLineCase{"EmptyRateWithEquals",
                        {"-listen", "127.0.0.1:0", "-latency", "5", "-rate="},
                        "USAGE",
                        "\nrate is a required flag\nratekbps needs to be numeric only\n"},
        CommandLineCase{"RateNotAnInteger", {"-listen", "x:1", "-latency", "5", "-rate", "1.5"}, "USAGE",
                        "\nratekbps needs to be numeric only\n"},
        CommandLineCase{"RateWithUnit", {"-listen", "x:1", "-latency", "5", "-rate", "10k"}, "USAGE",
                        "\nratekbps needs to be numeric only\n"},
        CommandLineCase{"RateOutOfRange", {"-listen", "x:1", "-latency", "5", "-rate", "2147483648"}, "USAGE",
                        "\nratekbps needs to be numeric only\n"},
        CommandLineCase{"RateWithBlank", {"-listen", "x:1", "-latency", "5", "-rate", " 5"}, "USAGE",
                        "\nratekbps needs to be numeric only\n"},
        CommandLineCase{"LatencyNotNumeric", {"--listen=x:1", "--rate=5", "--latency=fast"}, "USAGE",
                        "\nlatency needs to be numeric only\n"},
        CommandLineCase{"UndefinedFlag", {"-foo"}, "flag provided but not defined: -foo\nUSAGE", ""},
        CommandLineCase{"UndefinedFlagWithValue", {"--foo=bar"}, "flag provided but not defined: -foo\nUSAGE", ""},
        CommandLineCase{"ListenLast", {"-rate", "1", "-listen"}, "flag needs an argument: -listen\nUSAGE", ""},
        CommandLineCase{"ThreeDashes", {"---listen", "x"}, "bad flag syntax: ---listen\nUSAGE", ""},
        CommandLineCase{"DashEquals", {"-=x"}, "bad flag syntax: -=x\nUSAGE", ""},
        CommandLineCase{"Help", {"-h"}, "USAGE", ""},
        CommandLineCase{"HelpTwoDashes", {"--help"}, "USAGE", ""},
        CommandLineCase{"HelpWithValue", {"-help=yes"}, "USAGE", ""},
        CommandLineCase{"HelpAfterGoodOptions", {"-listen", "x:1", "-h"}, "USAGE", ""},
        CommandLineCase{"ValueTakenWhateverItLooksLike",
                        {"-listen", "-rate", "7"},
                        "USAGE",
                        "\nrate is a required flag\nlatency is a required flag\n"
                        "ratekbps needs to be numeric only\nlatency needs to be numeric only\n"},
        CommandLineCase{"WordBeforeOptionsStopsParsing", {"serve", "-listen", "x:1", "-rate", "1", "-latency", "1"},
                        "USAGE", kAllMissing},
        CommandLineCase{"DoubleDashStops", {"--", "-listen", "x:1"}, "USAGE", kAllMissing},
        CommandLineCase{"SingleDashStops", {"-", "-listen", "x:1"}, "USAGE", kAllMissing},
        CommandLineCase{"UndefinedAfterStopIsIgnored", {"stop", "-foo"}, "USAGE", kAllMissing}),
    [](const auto& i) { return std::string(i.param.name); });

// Holding a listener on the port makes the binary's own listen fail: the bind error goes to
// standard error with status 2, and nothing goes to standard output.
TEST(CommandLine, PortInUseIsFatal) {
  auto busy = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(busy.has_value());
  std::string addr = "127.0.0.1:" + std::to_string((*busy)->Address()->port);
  ProcessResult res = RunProcess({ProgramPath(), "-listen", addr, "-rate", "100", "-latency", "0"});
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(res.err, "listen tcp " + addr + ": bind: address already in use\n");
  EXPECT_EQ(res.out, "");
}

TEST(CommandLine, UnusableListenAddressIsFatal) {
  // A leading plus on the rate and a negative latency both pass the checks, so only the listen
  // address fails.
  ProcessResult res = RunProcess({ProgramPath(), "-listen", "nocolon", "-rate", "+100", "-latency", "-20"});
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(res.err, "listen tcp: address nocolon: missing port in address\n");
}

}  // namespace
}  // namespace treacle
