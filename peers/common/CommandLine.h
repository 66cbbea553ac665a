// The command lines of the system's programs, read one way and answered one way:
//   -h, --help      the usage on standard output, exit code 0
//   --version       "<program> <version>" on standard output, exit code 0
//   --name VALUE and --name=VALUE for an option with a value, -x VALUE for its short name
//   --              ends the options: what follows is an operand even when it starts with '-'
// An unknown or malformed option, or a wrong number of operands, is named on standard error as
// "<program>: <what>: <why>" and ends the program with kExitUsage. A failure at start-up (a file,
// an address, the machine root) is one line of the same shape and kExitFailed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kzcli {

inline constexpr int kExitOk = 0;
// The program could not do its work: a failure at start-up or later.
inline constexpr int kExitFailed = 1;
// The command line was not understood.
inline constexpr int kExitUsage = 2;

struct Option {
    std::string name;       // the long name, without "--"
    char shortName = '\0';  // none when '\0'
    std::string valueName;  // empty: the option takes no value
    std::string help;       // its lines after the first are indented under the first
};

struct Program {
    std::string name;
    std::string synopsis;     // what follows the name in the usage line, e.g. "[options] [ROOT]"
    std::string description;  // the text after the usage line and before the options
    std::vector<Option> options;
    std::size_t minOperands = 0;
    std::size_t maxOperands = 0;
};

class ParsedLine {
  public:
    bool Has(std::string_view name) const;
    // The value of the option's last occurrence.
    std::optional<std::string> Value(std::string_view name) const;
    const std::vector<std::string>& Operands() const { return operands_; }

  private:
    friend struct Parser;
    std::vector<std::pair<std::string, std::string>> given_;
    std::vector<std::string> operands_;
};

struct ParseResult {
    // Set when the program ends here: help or version printed (kExitOk), or the command line
    // refused with its line on standard error (kExitUsage).
    std::optional<int> exitCode;
    ParsedLine line;
};

ParseResult Parse(const Program& program, int argc, const char* const* argv);
// Parse, then CheckMachineRoot: a program that cannot use its machine root ends with
// kExitFailed, its line printed.
ParseResult ParseAndCheckRoot(const Program& program, int argc, const char* const* argv);

// The usage text that --help prints.
std::string Usage(const Program& program);
// The version that --version prints, the same for every program of the build.
const char* Version();

// An option's value that the program cannot take, as UsageError names it ("--port 70000",
// "expected a port from 0 to 65535").
struct Refusal {
    std::string what;
    std::string why;
};

// "<program>: <what>: <why>" on standard error; returns kExitUsage.
int UsageError(std::string_view program, std::string_view what, std::string_view why);
// "<program>: <what>: <why>" on standard error; returns kExitFailed.
int StartupFailure(std::string_view program, std::string_view what, std::string_view why);

// A decimal number from min to max, digits only.
std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t min,
                                          std::uint64_t max);

// Whether the machine root (KZ_ROOT, or its default) is a folder this process can write in;
// empty when it is, else why not ("no such folder", "not a folder", "not writable: <reason>",
// or the system's reason when the path cannot be looked at).
std::optional<std::string> MachineRootProblem();
// The check of MachineRootProblem as a program's start: true when the root is usable, else its
// failure line, naming the root, is on standard error.
bool CheckMachineRoot(std::string_view program);

}  // namespace kzcli
