// Command-line flags with Go's flag syntax, so both programs parse and
// explain their flags the way their users know: "-name", "--name",
// "-name=value", "-name value" (not for booleans), parsing stops at the
// first argument that is no flag and after "--". "-h" and "-help" print the
// usage; an unknown flag or a bad value prints the error and the usage.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zek::flag {

enum class Outcome {
  kOk,
  kHelp,   // -h or -help: the usage was printed (Go ends with status 0)
  kError,  // the error and the usage were printed (Go ends with status 2)
};

class FlagSet {
 public:
  // `program` names the program in "Usage of <program>:".
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a flag; the variable holds the default and receives the value.
  // The variables must outlive Parse.
  void Bool(bool* value, std::string name, std::string usage);
  void String(std::string* value, std::string name, std::string usage);

  // Parses the arguments after the program name; what it prints goes to
  // `out` (the program writes it to standard error).
  Outcome Parse(const std::vector<std::string>& args, std::string& out);
  // Parses a program's command line (argv[1:]) as Go's flag.Parse does:
  // after -h or -help the usage goes to standard error and the process
  // ends with status 0; after an error, the error and the usage, status 2.
  void ParseCommandLine(int argc, char** argv);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and every flag, sorted by name, with its usage
  // and its default unless that is the zero value.
  std::string Usage() const;

 private:
  struct Def {
    std::string name, usage;
    bool* b = nullptr;
    std::string* s = nullptr;
    std::string def;  // the default as text
  };
  const Def* Find(std::string_view name) const;

  std::string program_;
  std::vector<Def> defs_;
  std::vector<std::string> rest_;
};

}  // namespace zek::flag
