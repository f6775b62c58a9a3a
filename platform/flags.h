#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace treacle {

// A command-line parser for text options.
// - One or two dashes, then the name; the value follows "=" in the same
//   argument, or is the next argument whatever it looks like.
// - Parsing stops at the end, at an argument that does not begin with a dash,
//   at "-" alone, and at "--" (which is consumed).
// - The last value given for an option counts.
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a text option with an empty default; the returned text receives
  // its value and lives as long as the set.
  std::string* String(std::string name, std::string help);

  enum class Outcome {
    kParsed,     // options read; the rest of the arguments ignored
    kHelp,       // -h or -help: show the usage text
    kError,      // message() says what was wrong
  };
  Outcome Parse(std::span<const std::string> args);
  // "flag provided but not defined: -x", "flag needs an argument: -x" or
  // "bad flag syntax: ---x" after a failed Parse.
  const std::string& message() const { return message_; }

  // "Usage of <program>:" and two lines per option, in byte order of names.
  std::string Usage() const;

 private:
  struct Flag {
    std::string help;
    std::unique_ptr<std::string> value;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered by name for the usage text
  std::string message_;
};

}  // namespace treacle
