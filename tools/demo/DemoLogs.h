// What the run wrote for people to read: the module logs, the peers' journals, the log
// monitor's report, the shared log it collected and the background programs' outputs. They stay
// in their files; the demo checks them for secrets, names them, counts the error lines that the
// scenario expects and, when asked, prints them with those lines explained.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kzdemo {

struct Text {
    std::string title;
    std::filesystem::path file;
    std::string text;
    // Printed under --verbose; the other programs' outputs repeat their journals and are
    // checked only.
    bool print = true;
};

std::vector<Text> CollectTexts(const std::filesystem::path& root,
                               const std::vector<std::filesystem::path>& outputs,
                               const std::filesystem::path& logMonitorOutput,
                               const std::filesystem::path& collection);

// Prints every text, each error line that the scenario expects followed by why it is expected.
void PrintTexts(const std::vector<Text>& texts);
// One line per kind of expected error line: how often it appeared and why.
void PrintExpectedErrors(const std::vector<Text>& texts);
// The secrets that must show nowhere: where one shows, or empty.
std::vector<std::string> FindSecrets(const std::vector<Text>& texts,
                                     const std::vector<std::string>& secrets);
// Where the texts of the run are.
void PrintWhereTheFilesAre(const std::filesystem::path& root,
                           const std::filesystem::path& collection);

}  // namespace kzdemo
