// The test support itself, on every platform: children of the test binary, programs run to their
// end with their streams, environment and folder, and the machine root of a test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "support/ChildProcess.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace kztest {
namespace {

KZ_TEST_CHILD(ExitWith) {
    // 99 is none of the codes that the test below asks for, so a wrong number of arguments cannot
    // pass for a result.
    return argc == 1 ? std::atoi(argv[0]) : 99;
}

// Writes its arguments, one per line, to standard output, the variable named by the first to
// standard error, and copies standard input after them.
KZ_TEST_CHILD(Echo) {
    for (int i = 0; i < argc; ++i)
        std::cout << '[' << argv[i] << "]\n";
    const char* value = argc > 0 ? std::getenv(argv[0]) : nullptr;
    std::cerr << (value ? value : "(unset)");
    std::cout << std::cin.rdbuf();
    return 0;
}

KZ_TEST_CHILD(Sleep) {
    // The loop has no way out, so this child ends only when something kills it.
    for (;;)
        std::getchar();
}

TEST(TestSupport, ChildExitCodesComeBack) {
    for (int code : {0, 1, 42, 126}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(RunChild("ExitWith", {std::to_string(code)}), code);
    }
    // A name without a child function is expected to give 126. The loop above returns 126 from a
    // real child too, so the code alone does not tell the two apart.
    EXPECT_EQ(RunChild("NoSuchChild"), 126);
}

TEST(TestSupport, ArgumentsStreamsAndEnvironmentReachTheProgram) {
    TempMachineRoot root;
    // The first argument doubles as the name of the variable that Echo prints. The others are hard
    // to quote on a command line: a blank, an empty argument, an inner quote, a backslash at the
    // end, and two backslashes before a quote.
    const std::vector<std::string> args = {"KZ_SUPPORT_PROBE", "two words",  "",
                                           "quote\"inside",    "trailing\\", "back\\\\\"slash"};
    std::vector<std::string> all = {"--kz-child=Echo"};
    all.insert(all.end(), args.begin(), args.end());
    FinishedRun run =
        RunProgram(SelfExecutable(), all, {{"KZ_SUPPORT_PROBE", "seen"}}, "input\n", root.path());
    EXPECT_EQ(run.exitCode, 0);
    std::string expected;
    for (const std::string& arg : args)
        expected += '[' + arg + "]\n";
    // Echo copies its standard input after the bracketed arguments, so the input text closes the
    // expected output.
    expected += "input\n";
    EXPECT_EQ(run.output, expected);
    EXPECT_EQ(run.errors, "seen");
    EXPECT_EQ(std::getenv("KZ_SUPPORT_PROBE"), nullptr) << "the change was the program's alone";
}

TEST(TestSupport, EnvironmentChangesAreInheritedAndRemoved) {
    SetEnv("KZ_SUPPORT_PROBE", "inherited");
    EXPECT_EQ(RunProgram(SelfExecutable(), {"--kz-child=Echo", "KZ_SUPPORT_PROBE"}).errors,
              "inherited");
    // The variable is still set in this process here, so "(unset)" shows that an empty value
    // removes it for the program alone.
    EXPECT_EQ(RunProgram(SelfExecutable(), {"--kz-child=Echo", "KZ_SUPPORT_PROBE"},
                         {{"KZ_SUPPORT_PROBE", ""}})
                  .errors,
              "(unset)");
    UnsetEnv("KZ_SUPPORT_PROBE");
    EXPECT_EQ(std::getenv("KZ_SUPPORT_PROBE"), nullptr);
}

TEST(TestSupport, AKilledChildReportsItsKill) {
    ChildProcess child = ChildProcess::OfSelf("Sleep");
    // The timeout must leave the child running and able to be waited for, or the kill and the
    // second wait below would have nothing to act on.
    EXPECT_EQ(WaitProgram(child.pid(), std::chrono::milliseconds(50)), kStillRunning);
    ASSERT_TRUE(child.Kill());
    EXPECT_EQ(child.Wait(), kKilledExitCode);
}

TEST(TestSupport, AMachineRootIsSetAndRemoved) {
    // Declared outside the inner block because the path is needed after root has been destroyed.
    std::filesystem::path kept;
    {
        TempMachineRoot root;
        kept = root.path();
        // An ASSERT, since building a path from a null pointer on the next line would be
        // undefined.
        ASSERT_NE(std::getenv("KZ_ROOT"), nullptr);
        EXPECT_EQ(std::filesystem::path(std::getenv("KZ_ROOT")), root.path());
        // The file makes the folder non-empty, so its removal must cover contents too. The
        // temporary stream closes at the end of this statement, before root goes away.
        std::ofstream(root / "file") << "x";
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_EQ(std::getenv("KZ_ROOT"), nullptr);
}

}  // namespace
}  // namespace kztest
