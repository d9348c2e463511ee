/*
 * Parses command-line arguments into variables owned by the caller and builds the usage text.
 * Definitions store a pointer to each variable plus its default as text; Parse looks names up
 * among them and writes through the pointers. On help or error the usage is appended to the output
 * string, which ParseCommandLine prints before it ends the process.
 */
#include "base/flag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/text.h"

namespace zek::flag {

namespace {

// Go's strconv.ParseBool.
bool ParseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma expression stores the value and then yields true for "parsed". The false branch
    // below also returns true; `out` is left alone when no spelling matches.
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

// The default text is taken from the variable now, so Usage still shows it after Parse has changed
// the variable. Which of the two pointers is set marks the flag's kind.
void FlagSet::Bool(bool* value, std::string name, std::string usage) {
  defs_.push_back({std::move(name), std::move(usage), value, nullptr, *value ? "true" : "false"});
}

void FlagSet::String(std::string* value, std::string name, std::string usage) {
  defs_.push_back({std::move(name), std::move(usage), nullptr, value, *value});
}

const FlagSet::Def* FlagSet::Find(std::string_view name) const {
  for (const auto& d : defs_) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  // Sorting pointers leaves defs_ in definition order.
  std::vector<const Def*> sorted;
  for (const auto& d : defs_) sorted.push_back(&d);
  std::sort(sorted.begin(), sorted.end(), [](const Def* a, const Def* b) { return a->name < b->name; });
  for (const Def* d : sorted) {
    std::string line = "  -" + d->name;
    if (d->s != nullptr) line += " string";
    // A one-letter boolean keeps its usage on its own line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += text::ReplaceAll(d->usage, "\n", "\n    \t");
    if (d->b != nullptr && d->def == "true") line += " (default true)";
    if (d->s != nullptr && !d->def.empty()) line += " (default " + Quote(d->def) + ")";
    out += line + "\n";
  }
  return out;
}

// Values are stored as the loop goes, so flags ahead of a bad one keep their new values when Parse
// fails. Args() is then empty, because rest_ is filled only on success.
Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& out) {
  rest_.clear();
  auto fail = [&](const std::string& msg) {
    out += msg + "\n" + Usage();
    return Outcome::kError;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument, a lone "-" or a plain word ends the flags and stays as the first
    // remaining argument.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, so "-data-dir=/e=f" yields the value "/e=f".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Def* d = Find(name);
    // Help is tried only after the lookup fails, so a defined flag named "h" or "help" takes
    // precedence.
    if (d == nullptr) {
      if (name == "help" || name == "h") {
        out += Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (d->b != nullptr) {
      if (!has_value) {
        *d->b = true;
      } else if (!ParseBool(value, *d->b)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken as the value even if it starts with '-'.
      value = args[++i];
    }
    *d->s = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::ParseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string out;
  const Outcome o = Parse(args, out);
  if (o == Outcome::kOk) return;
  std::fputs(out.c_str(), stderr);
  std::exit(o == Outcome::kHelp ? 0 : 2);
}

}  // namespace zek::flag
