// main() of every test binary: runs a registered child function when started with
// "--kz-child=NAME", the GoogleTest cases otherwise.
//
// Every case runs in a process of its own, whether CTest starts the binary once per case or the
// binary is run whole: the units keep process-wide state that is loaded once and kept for the
// process's life (the install folder, the engine's singletons, the crash guard's handlers, the
// secure store and its machine root), as the client relies on, so a case must not inherit what
// an earlier case loaded. Run whole, the binary lists the cases its arguments select, runs each
// in a child started with the same arguments and the one case as its filter, and fails when one
// of them failed. "--kz-one-process" runs the selected cases in this process instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace kztest {
namespace {

// The map is built on first use because KZ_TEST_CHILD registers during static initialisation,
// whose order across source files is not fixed.
std::map<std::string, ChildMain>& Children() {
    static std::map<std::string, ChildMain> children;
    return children;
}

constexpr const char* kChildSwitch = "--kz-child=";
constexpr std::string_view kOneProcessSwitch = "--kz-one-process";

}  // namespace

bool RegisterChild(const char* name, ChildMain main) {
    Children()[name] = main;
    return true;
}

int RunChild(const std::string& name, const std::vector<std::string>& args) {
    return RunChildAt(SelfExecutable(), name, args);
}

namespace {

int StartChildAt(const std::filesystem::path& executable, const std::string& name,
                 const std::vector<std::string>& args) {
    std::vector<std::string> all = {kChildSwitch + name};
    all.insert(all.end(), args.begin(), args.end());
    return StartProgram(executable, all);
}

}  // namespace

int RunChildAt(const std::filesystem::path& executable, const std::string& name,
               const std::vector<std::string>& args) {
    return WaitChild(StartChildAt(executable, name, args));
}

int StartChild(const std::string& name, const std::vector<std::string>& args) {
    return StartChildAt(SelfExecutable(), name, args);
}

int WaitChild(int pid) {
    return WaitProgram(pid);
}

}  // namespace kztest

namespace kztest {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Runs this binary with the arguments; its standard output is captured in *output when given,
// shared with this process otherwise. The exit code, or 128 + the signal that ended it.
int RunSelf(const std::vector<std::string>& args, std::string* output) {
    if (output == nullptr)
        return WaitProgram(StartProgram(SelfExecutable(), args));
    const std::filesystem::path folder = MakeTemporaryFolder("kztest-list");
    ProgramStart start;
    start.output = folder / "output";
    const int code = WaitProgram(StartProgram(SelfExecutable(), args, start));
    std::ifstream in(start.output, std::ios::binary);
    output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    in.close();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return code;
}

// The full names ("Suite.Case") in the output of --gtest_list_tests: a suite line ends its name
// with '.', its cases follow indented; either may carry a "  # ..." comment after the name.
std::vector<std::string> ListedCases(const std::string& listing) {
    std::vector<std::string> cases;
    std::istringstream lines(listing);
    std::string suite;
    for (std::string line; std::getline(lines, line);) {
        const bool indented = StartsWith(line, "  ");
        std::istringstream words(line);
        std::string name;
        if (!(words >> name))
            continue;
        if (!indented)
            suite = name;
        else if (!suite.empty())
            cases.push_back(suite + name);
    }
    return cases;
}

// Runs each case that the arguments select in a process of its own; 0 when all of them passed.
int RunEachCaseInItsOwnProcess(const std::vector<std::string>& args) {
    std::vector<std::string> forwarded = {std::string(kOneProcessSwitch)};
    bool alsoDisabled = false;
    for (const std::string& arg : args) {
        alsoDisabled = alsoDisabled || StartsWith(arg, "--gtest_also_run_disabled_tests");
        if (!StartsWith(arg, "--gtest_filter="))
            forwarded.push_back(arg);
    }
    std::vector<std::string> listArgs = {std::string(kOneProcessSwitch), "--gtest_list_tests"};
    for (const std::string& arg : args) {
        if (StartsWith(arg, "--gtest_filter=") ||
            StartsWith(arg, "--gtest_also_run_disabled_tests"))
            listArgs.push_back(arg);
    }
    std::string listing;
    if (RunSelf(listArgs, &listing) != 0) {
        std::fprintf(stderr, "listing the cases failed\n");
        return 1;
    }
    std::vector<std::string> failed;
    std::size_t ran = 0;
    for (const std::string& name : ListedCases(listing)) {
        if (!alsoDisabled && name.find("DISABLED_") != std::string::npos)
            continue;
        std::vector<std::string> caseArgs = forwarded;
        caseArgs.push_back("--gtest_filter=" + name);
        ++ran;
        if (RunSelf(caseArgs, nullptr) != 0)
            failed.push_back(name);
    }
    if (ran == 0) {
        // A filter that names no case is a mistake, never a pass.
        std::fprintf(stderr, "no case matches the arguments\n");
        return 1;
    }
    std::printf("[==========] %zu cases, each in a process of its own: %zu failed\n", ran,
                failed.size());
    for (const std::string& name : failed)
        std::printf("[  FAILED  ] %s\n", name.c_str());
    return failed.empty() ? 0 : 1;
}

// Whether this process runs what the arguments ask for: one case named exactly (as CTest asks),
// or something other than running cases.
bool RunsInThisProcess(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        const std::string_view filter = "--gtest_filter=";
        if (StartsWith(arg, filter) &&
            arg.find_first_of("*?:-", filter.size()) == std::string::npos)
            return true;
        if (arg == kOneProcessSwitch || StartsWith(arg, "--gtest_list_tests") ||
            StartsWith(arg, "--gtest_internal_") || arg == "--help" || arg == "-h" ||
            StartsWith(arg, "--gtest_help")) {
            return true;
        }
    }
    return false;
}

}  // namespace
}  // namespace kztest

int main(int argc, char** argv) {
    if (argc >= 2 &&
        std::strncmp(argv[1], kztest::kChildSwitch, std::strlen(kztest::kChildSwitch)) == 0) {
        auto it = kztest::Children().find(argv[1] + std::strlen(kztest::kChildSwitch));
        if (it == kztest::Children().end())
            return 126;
        return it->second(argc - 2, argv + 2);
    }
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!kztest::RunsInThisProcess(args))
        return kztest::RunEachCaseInItsOwnProcess(args);
    std::vector<char*> kept;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != kztest::kOneProcessSwitch)
            kept.push_back(argv[i]);
    }
    int keptCount = static_cast<int>(kept.size());
    kept.push_back(nullptr);
    testing::InitGoogleTest(&keptCount, kept.data());
    return RUN_ALL_TESTS();
}
