/*
 * Parses text options into strings owned by the set: String registers a name and returns where its
 * value will go, Parse walks the arguments and stores values there, and Usage lists the names in
 * map order. Options must be defined before Parse sees them.
 */
#include "platform/flags.h"

#include "platform/format.h"

namespace treacle {

std::string* FlagSet::String(std::string name, std::string help) {
  Flag& f = flags_[std::move(name)];
  f.help = std::move(help);
  f.value = std::make_unique<std::string>();
  return f.value.get();
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An argument shorter than two characters, "-" included, or one without a leading dash ends
    // the options and is not consumed.
    if (arg.size() < 2 || arg[0] != '-') return Outcome::kParsed;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return Outcome::kParsed;  // "--" ends the options
    }
    ++i;
    std::string name = arg.substr(dashes);
    // A name starting with '-' (as in "---x") or '=' (as in "-=x") is a syntax error.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message_ = Format("bad flag syntax: %s", arg);
      return Outcome::kError;
    }
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h lead to the usage text only when they are not defined options.
      if (name == "help" || name == "h") return Outcome::kHelp;
      message_ = Format("flag provided but not defined: -%s", name);
      return Outcome::kError;
    }
    if (!hasValue) {
      if (i == args.size()) {
        message_ = Format("flag needs an argument: -%s", name);
        return Outcome::kError;
      }
      // The next argument becomes the value even when it starts with a dash.
      value = args[i++];
    }
    *it->second.value = std::move(value);
  }
  return Outcome::kParsed;
}

std::string FlagSet::Usage() const {
  std::string out = Format("Usage of %s:\n", program_);
  for (const auto& [name, flag] : flags_) {
    out += Format("  -%s", name);
    out += " string\n    \t";
    out += flag.help;
    out += '\n';
  }
  return out;
}

}  // namespace treacle
