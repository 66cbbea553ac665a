/*
 * Turns argv into options and operands by a Program's tables, and gives a program's start its
 * fixed messages and exit codes. Parse hands the work to Parser, whose Run walks the arguments,
 * lets ReadOption take each option, and then settles help, version and the operand count. No
 * function here ends the process: a set exitCode tells the caller to stop with that code, an empty
 * one to go on with the parsed line. ParseAndCheckRoot adds a trial write in the machine root,
 * made only when parsing left exitCode empty.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cstdio>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kzcli {
namespace {

// FindLong knows these two and Usage lists them last, so a Program need not declare them.
const Option kHelpOption{"help", 'h', "", "print this help and exit"};
const Option kVersionOption{"version", '\0', "", "print the version and exit"};

std::string OptionLabel(const Option& option) {
    // Four spaces stand in for "-x, ", so long names line up whether or not an option has a short
    // one.
    std::string label =
        option.shortName != '\0' ? std::string("-") + option.shortName + ", " : std::string("    ");
    label += "--" + option.name;
    if (!option.valueName.empty())
        label += " " + option.valueName;
    return label;
}

void WriteLine(std::FILE* stream, std::string_view program, std::string_view what,
               std::string_view why) {
    std::string line(program);
    // The texts are appended, not used as a format, so a percent sign in an argument is printed as
    // it stands.
    line.append(": ").append(what).append(": ").append(why).append("\n");
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

// It must stay outside the unnamed namespace: ParsedLine's friend is kzcli::Parser, and a type of
// that name in there would have no access to given_ and operands_.
struct Parser {
    const Program& program;
    ParseResult result;

    const Option* FindLong(std::string_view name) const {
        // The built-in options come first, so a program's own option named help or version cannot
        // take their place.
        for (const Option* option : {&kHelpOption, &kVersionOption}) {
            if (option->name == name)
                return option;
        }
        for (const Option& option : program.options) {
            if (option.name == name)
                return &option;
        }
        return nullptr;
    }

    const Option* FindShort(char name) const {
        if (name == kHelpOption.shortName)
            return &kHelpOption;
        for (const Option& option : program.options) {
            if (option.shortName != '\0' && option.shortName == name)
                return &option;
        }
        return nullptr;
    }

    int Refuse(std::string_view what, std::string_view why) {
        return UsageError(program.name, what, why);
    }

    // Reads one option at argv[index]; the index of the next argument, or nothing when the
    // command line is refused (its line printed).
    std::optional<int> ReadOption(int argc, const char* const* argv, int index) {
        const std::string_view argument = argv[index];
        const Option* option = nullptr;
        std::optional<std::string> inlineValue;
        if (argument.starts_with("--")) {
            const std::string_view body = argument.substr(2);
            // Only the first '=' splits: "--a=b=c" gives the name "a" and the value "b=c". Without
            // one, equals is npos and the whole body is the name. "--a=" gives an empty value,
            // which still counts as a value.
            const std::size_t equals = body.find('=');
            option = FindLong(body.substr(0, equals));
            if (equals != std::string_view::npos)
                inlineValue = std::string(body.substr(equals + 1));
        } else if (argument.size() == 2) {
            // A short option cannot be joined to its value or to another: "-p80" has four
            // characters, so it reaches neither lookup and is refused as unknown.
            option = FindShort(argument[1]);
        }
        if (option == nullptr) {
            result.exitCode = Refuse(argument, "unknown option");
            return std::nullopt;
        }
        std::string value;
        if (option->valueName.empty()) {
            if (inlineValue) {
                result.exitCode = Refuse(argument, "takes no value");
                return std::nullopt;
            }
        } else if (inlineValue) {
            value = *inlineValue;
        } else if (index + 1 < argc) {
            // The next argument is taken whatever it looks like: in "--port --help", with a port
            // option that needs a value, "--help" becomes that value and no help is printed.
            value = argv[++index];
        } else {
            result.exitCode = Refuse(argument, "needs a value (" + option->valueName + ")");
            return std::nullopt;
        }
        // The long name is stored for both spellings, so Has and Value are asked by the long name
        // alone. A flag is stored with an empty value.
        result.line.given_.emplace_back(option->name, value);
        return index + 1;
    }

    void Run(int argc, const char* const* argv) {
        bool optionsEnded = false;
        for (int index = 1; index < argc;) {
            const std::string_view argument = argv[index];
            // A lone "-" is an operand. Once "--" was seen everything is, a second "--" included.
            if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
                result.line.operands_.emplace_back(argument);
                ++index;
                continue;
            }
            if (argument == "--") {
                optionsEnded = true;
                ++index;
                continue;
            }
            // When nothing comes back, exitCode is already set and the message printed, so an
            // unknown option ends the run even with --help on the same line.
            const std::optional<int> next = ReadOption(argc, argv, index);
            if (!next)
                return;
            index = *next;
        }
        // Help and version win over anything else on the line.
        if (result.line.Has(kHelpOption.name)) {
            const std::string usage = Usage(program);
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            result.exitCode = kExitOk;
        } else if (result.line.Has(kVersionOption.name)) {
            std::printf("%s %s\n", program.name.c_str(), Version());
            result.exitCode = kExitOk;
        } else if (result.line.operands_.size() < program.minOperands) {
            result.exitCode = Refuse("operands", "too few (see --help)");
        } else if (result.line.operands_.size() > program.maxOperands) {
            // Operands count from 0, so the one at maxOperands is the first too many: with a
            // maximum of 1, operands_[1] is named.
            result.exitCode =
                Refuse(result.line.operands_[program.maxOperands], "unexpected operand");
        }
        std::fflush(stdout);
    }
};

bool ParsedLine::Has(std::string_view name) const {
    return std::any_of(given_.begin(), given_.end(),
                       [&](const auto& given) { return given.first == name; });
}

// An empty string means the option was given without text; no value at all means it was not given.
std::optional<std::string> ParsedLine::Value(std::string_view name) const {
    for (auto it = given_.rbegin(); it != given_.rend(); ++it) {
        if (it->first == name)
            return it->second;
    }
    return std::nullopt;
}

ParseResult Parse(const Program& program, int argc, const char* const* argv) {
    Parser parser{program, {}};
    parser.Run(argc, argv);
    return std::move(parser.result);
}

ParseResult ParseAndCheckRoot(const Program& program, int argc, const char* const* argv) {
    ParseResult result = Parse(program, argc, argv);
    // A set exitCode skips the root check, so --help works on a machine without a usable root and
    // a refused line gets one message, not two.
    if (!result.exitCode && !CheckMachineRoot(program.name))
        result.exitCode = kExitFailed;
    return result;
}

std::string Usage(const Program& program) {
    std::string usage = "usage: " + program.name + " " + program.synopsis + "\n";
    if (!program.description.empty())
        usage += "\n" + program.description;
    usage += "\noptions:\n";
    std::vector<const Option*> options;
    for (const Option& option : program.options)
        options.push_back(&option);
    options.push_back(&kHelpOption);
    options.push_back(&kVersionOption);
    // The widest label sets the column. With the built-in options alone, "-h, --help" has 10
    // characters and "    --version" has 13, so width is 13 and the first label gets three more
    // spaces.
    std::size_t width = 0;
    for (const Option* option : options)
        width = std::max(width, OptionLabel(*option).size());
    for (const Option* option : options) {
        std::string label = OptionLabel(*option);
        label.resize(width, ' ');
        // A help of several lines goes on under its first line.
        std::string help = option->help;
        // The indent is two spaces before the label, width, and two after it: 17 for a width of
        // 13. The search goes on behind each newline, and the inserted spaces hold none, so the
        // loop ends.
        for (std::size_t at = help.find('\n'); at != std::string::npos;
             at = help.find('\n', at + 1))
            help.insert(at + 1, width + 4, ' ');
        usage += "  " + label + "  " + help + "\n";
    }
    return usage;
}

const char* Version() {
    return KZ_PROGRAMS_VERSION;
}

int UsageError(std::string_view program, std::string_view what, std::string_view why) {
    WriteLine(stderr, program, what, why);
    return kExitUsage;
}

int StartupFailure(std::string_view program, std::string_view what, std::string_view why) {
    WriteLine(stderr, program, what, why);
    return kExitFailed;
}

// Leading zeros are accepted; a sign, a space or an empty text is not.
std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t min,
                                          std::uint64_t max) {
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never passes max or wraps. With max 65535 and value
        // 6553, digit 5 allows up to 6553 and gives 65535, while digit 6 allows only 6552 and is
        // refused. The first test keeps max - digit from wrapping when max is below 9.
        if (digit > max || value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (value < min)
        return std::nullopt;
    return value;
}

std::optional<std::string> MachineRootProblem() {
    const std::wstring root = platform::MachineRoot();
    if (!platform::DirectoryExists(root)) {
        if (platform::QueryFileAttributes(root))
            return "not a folder";
        // Read right after the failed query, before another platform call can replace the code.
        const platform::ErrorCode code = platform::GetLastError();
        if (code == platform::kErrorFileNotFound || code == platform::kErrorPathNotFound)
            return "no such folder";
        return platform::WideToUtf8(platform::ErrorText(code));
    }
    // Whether this process may create files there is what the programs need, whatever the
    // mode bits say (an administrator may write anywhere, a read-only mount refuses everyone).
    const std::wstring probe = platform::JoinPath(
        root, L".kz-write-check." + std::to_wstring(platform::CurrentProcessId()));
    // An empty file is enough for the trial. The process id in its name keeps processes that check
    // at the same time from sharing one probe.
    if (!platform::WriteNewPrivateFile(probe, {}))
        return "not writable: " +
               platform::WideToUtf8(platform::ErrorText(platform::GetLastError()));
    platform::RemoveFile(probe);
    return std::nullopt;
}

bool CheckMachineRoot(std::string_view program) {
    const std::optional<std::string> problem = MachineRootProblem();
    if (!problem)
        return true;
    StartupFailure(program,
                   std::string(platform::kMachineRootVariable) + " " +
                       platform::WideToUtf8(platform::MachineRoot()),
                   *problem);
    return false;
}

}  // namespace kzcli
