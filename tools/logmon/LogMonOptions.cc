#include "LogMonOptions.h"

#include "logex/LogLevels.h"
#include "logex/ShareLogClient.h"
#include "platform/text.h"

namespace kzlogmon {

const kzcli::Program kCommandLine{
    "kzlogmon",
    "[options]",
    "Collects the client's shared log on this machine: joins the shared log of a logger, holds\n"
    "its monitor right while it runs, and writes the collection and trigger files that\n"
    "KzLogEx.ini in the logger directory asks for. It prints where the files go, when it holds\n"
    "the monitor right (\"monitoring\"), each finished file, and a live count of the lines and\n"
    "bytes drained into them.\n"
    "SIGINT or SIGTERM stops it; a collection file still open is left to the next monitor.\n"
    "Exit code: 0 after a stop request, 1 when it cannot start (the machine root, the logger\n"
    "directory or KzLogEx.ini is not usable), 2 on a usage error.\n",
    {
        {"logger", '\0', "NAME",
         "logger name (default: the client's,\n"
         "Global\\ZwMaster{A70D9820-8CAC-4a7d-BE89-93C635017BBC})"},
        {"dir", '\0', "DIR",
         "logger directory, where KzLogEx.ini is read (default: the install\n"
         "folder, registry value "
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\PellionMgr\\\n"
         "InstallDir)"},
        {"file-size", '\0', "KIB",
         "collect into files of KIB KiB: written as FileSize into the Local\n"
         "section of KzLogEx.ini before the monitor starts"},
        {"log-level", '\0', "N", "the same for LogLevel (0 none, 1 FATAL ... 6 DEBUG)"},
    },
    0,
    0,
};

std::optional<LogMonOptions> ReadLogMonOptions(const kzcli::ParsedLine& line,
                                               kzcli::Refusal& refusal) {
    LogMonOptions options;
    options.logger = kShareLoggerName;
    const auto refuse = [&](const char* option, const std::string& value, const char* expected) {
        refusal = {std::string("--") + option + " " + value, std::string("expected ") + expected};
        return std::nullopt;
    };
    if (const std::optional<std::string> logger = line.Value("logger")) {
        options.logger = platform::Utf8ToWide(*logger);
        if (options.logger.empty() || options.logger.size() > kMaxLoggerNameChars)
            return refuse("logger", *logger, "a name of 1 to 127 characters");
    }
    if (const std::optional<std::string> directory = line.Value("dir")) {
        options.directory = platform::Utf8ToWide(*directory);
        if (options.directory->empty() || options.directory->size() > kMaxLoggerDirChars)
            return refuse("dir", *directory, "a folder path of 1 to 259 characters");
    }
    if (const std::optional<std::string> size = line.Value("file-size")) {
        const std::optional<std::uint64_t> kib = kzcli::ParseDecimal(*size, 1, kMaxFileSizeKiB);
        if (!kib)
            return refuse("file-size", *size, "a number of KiB from 1 to 4194303");
        options.fileSizeKiB = static_cast<std::uint32_t>(*kib);
    }
    if (const std::optional<std::string> level = line.Value("log-level")) {
        const std::optional<std::uint64_t> value =
            kzcli::ParseDecimal(*level, KZLOGEX::kLevelDisable, KZLOGEX::kLevelDebug);
        if (!value)
            return refuse("log-level", *level, "a level from 0 to 6");
        options.logLevel = static_cast<std::int32_t>(*value);
    }
    return options;
}

}  // namespace kzlogmon
