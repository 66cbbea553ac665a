#include "DemoLogs.h"

#include <algorithm>
#include <cstdio>

#include "DemoSteps.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace kzdemo {
namespace {

struct ExpectedError {
    const char* text;
    const char* why;
};

// Error lines that a sound run writes, and why.
constexpr ExpectedError kExpectedErrors[] = {
    {"Read LocalPrivateKey fail!", "no stored pair yet: the exchange follows"},
    {"Create file failed -- 2",
     "an entry not stored yet (2: no such file): the store tries its backup copy next"},
    {"Read to backup path file failed!", "no backup copy of that entry either: it is new"},
};

constexpr const char* kQivutilsJournal = "qivutils.log";
constexpr const char* kQivutilsNote =
    "(each Encrypt and Decrypt shows twice: the caller asks for the size first, then for the "
    "text)\n";

void PrintHeading(const std::string& title) {
    std::printf("\n== %s\n", title.c_str());
}

Text SharedLogFile(const fs::path& file) {
    std::string bytes = ReadText(file);
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.erase(0, 3);
    return {"shared log collected by kzlogmon", file, bytes};
}

Text ModuleLogFile(const fs::path& file) {
    std::string bytes = ReadText(file);
    if (bytes.size() >= 2)
        bytes = platform::WideToUtf8(platform::Utf16LeToWide(bytes.substr(2)));
    return {"module log", file, bytes};
}

std::vector<fs::path> SortedEntries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

}  // namespace

std::vector<Text> CollectTexts(const fs::path& root, const std::vector<fs::path>& outputs,
                               const fs::path& logMonitorOutput, const fs::path& collection) {
    std::vector<Text> texts;
    for (const fs::path& log : SortedEntries(root / "ProgramData/Vantrel/Kmrs/LOG"))
        texts.push_back(ModuleLogFile(log));
    for (const fs::path& journal : SortedEntries(root / "temp/peers"))
        texts.push_back({"journal", journal, ReadText(journal)});
    texts.push_back({"kzlogmon's report", logMonitorOutput, ReadText(logMonitorOutput)});
    if (!collection.empty())
        texts.push_back(SharedLogFile(collection));
    for (const fs::path& file : outputs)
        texts.push_back({"output", file, ReadText(file), false});
    return texts;
}

void PrintTexts(const std::vector<Text>& texts) {
    for (const Text& item : texts) {
        if (!item.print)
            continue;
        PrintHeading(item.title + ": " + item.file.string());
        if (item.file.filename() == kQivutilsJournal)
            std::fputs(kQivutilsNote, stdout);
        std::size_t start = 0;
        while (start < item.text.size()) {
            std::size_t end = item.text.find('\n', start);
            end = end == std::string::npos ? item.text.size() : end + 1;
            const std::string line = item.text.substr(start, end - start);
            std::fwrite(line.data(), 1, line.size(), stdout);
            for (const ExpectedError& expected : kExpectedErrors) {
                if (line.find(expected.text) != std::string::npos)
                    std::printf("    ^ expected: %s\n", expected.why);
            }
            start = end;
        }
    }
    std::fflush(stdout);
}

void PrintExpectedErrors(const std::vector<Text>& texts) {
    for (const ExpectedError& expected : kExpectedErrors) {
        std::size_t count = 0;
        for (const Text& item : texts) {
            if (item.print)
                count += Occurrences(item.text, expected.text);
        }
        if (count > 0)
            std::printf("expected in the logs: %zu x \"%s\" (%s)\n", count, expected.text,
                        expected.why);
    }
}

std::vector<std::string> FindSecrets(const std::vector<Text>& texts,
                                     const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    for (const Text& item : texts) {
        for (const std::string& secret : secrets) {
            if (item.text.find(secret) != std::string::npos)
                found.push_back("\"" + secret + "\" in " + item.file.string());
        }
    }
    return found;
}

void PrintWhereTheFilesAre(const fs::path& root, const fs::path& collection) {
    std::printf("\nthe run's files (--verbose prints them):\n");
    std::printf("  module logs       %s/\n", (root / "ProgramData/Vantrel/Kmrs/LOG").c_str());
    std::printf("  peers' journals   %s/\n", (root / "temp/peers").c_str());
    std::printf("  shared log        %s\n",
                collection.empty() ? "(none collected)" : collection.c_str());
    std::printf("  programs' output  %s/{kzlogmon,kz_mgmt_server,kz_gateway,kz_tunnel}.{out,err}\n",
                root.c_str());
}

}  // namespace kzdemo
