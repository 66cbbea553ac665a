/*
 * Holds the help text and turns the command line into a LogMonOptions. The parser walks the
 * arguments once, checks each value as it is stored and stops at the first error, returning
 * nothing and leaving the reason in error. It does not touch the ini file or the engine, so a
 * refused command line has changed nothing.
 */
#include "LogMonOptions.h"

#include <string_view>

#include "logex/LogLevels.h"
#include "logex/ShareLogClient.h"
#include "platform/text.h"

namespace kzlogmon {

// The limits in the parser's messages are literal text, as are the defaults here; they have to be
// edited together with the constants they describe.
const char* const kUsage =
    "Usage: kzlogmon [options]\n"
    "Collects the client's shared log on this machine: joins the shared log of a logger, holds\n"
    "its monitor right while it runs, and writes the collection and trigger files that\n"
    "KzLogEx.ini in the logger directory asks for. It prints where the files go, each finished\n"
    "file, and a live count of the lines and bytes drained into them.\n"
    "\n"
    "  --logger NAME     logger name (default: the client's,\n"
    "                    Global\\ZwMaster{A70D9820-8CAC-4a7d-BE89-93C635017BBC})\n"
    "  --dir DIR         logger directory, where KzLogEx.ini is read (default: the install\n"
    "                    folder, registry value "
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\PellionMgr\\\n"
    "                    InstallDir)\n"
    "  --file-size KIB   collect into files of KIB KiB: written as FileSize into the Local\n"
    "                    section of KzLogEx.ini before the monitor starts\n"
    "  --log-level N     the same for LogLevel (0 none, 1 FATAL ... 6 DEBUG)\n"
    "  --help            show this text\n"
    "\n"
    "SIGINT or SIGTERM stops it; a collection file still open is left to the next monitor,\n"
    "which continues it.\n";

std::optional<LogMonOptions> ParseLogMonOptions(int argc, const char* const* argv,
                                                std::string& error) {
    LogMonOptions options;
    options.logger = kShareLoggerName;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        // Ends the parsing at once: arguments after --help are not examined, but a bad one before
        // it is still an error.
        if (option == "--help") {
            options.help = true;
            return options;
        }
        // Names are checked before values, so an unknown last argument is reported as unknown and
        // not as missing its value. A new option has to be added here as well as in the chain
        // below, whose final else relies on only --log-level being left.
        if (option != "--logger" && option != "--dir" && option != "--file-size" &&
            option != "--log-level") {
            error = "unknown option: " + std::string(option);
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            error = "missing value of " + std::string(option);
            return std::nullopt;
        }
        // The next argument is taken as the value whatever it looks like: "--logger --help" names
        // the logger "--help". When an option is repeated, the last value stands.
        const std::string_view value = argv[++i];
        const char* expected = nullptr;
        if (option == "--logger") {
            options.logger = platform::Utf8ToWide(std::string(value));
            // Lengths are measured after the conversion, in wide characters and not in UTF-8
            // bytes.
            if (options.logger.empty() || options.logger.size() > kMaxLoggerNameChars)
                expected = "a name of 1 to 127 characters";
        } else if (option == "--dir") {
            options.directory = platform::Utf8ToWide(std::string(value));
            if (options.directory->empty() || options.directory->size() > kMaxLoggerDirChars)
                expected = "a folder path of 1 to 259 characters";
        } else if (option == "--file-size") {
            std::uint32_t kib = 0;
            // The upper limit keeps the size in bytes within 32 bits: 4194303 * 1024 is
            // 4294966272, and one KiB more would be 2^32.
            if (!platform::ParseDecimal(value, kib) || kib == 0 || kib > kMaxFileSizeKiB)
                expected = "a number of KiB from 1 to 4194303";
            options.fileSizeKiB = kib;
        } else {
            std::int32_t level = -1;
            if (!platform::ParseDecimal(value, level) || level < KZLOGEX::kLevelDisable ||
                level > KZLOGEX::kLevelDebug)
                expected = "a level from 0 to 6";
            options.logLevel = level;
        }
        // A bad value may already be stored in options by now, but returning nothing discards it
        // with the rest.
        if (expected != nullptr) {
            error = "bad value of " + std::string(option) + ": \"" + std::string(value) +
                    "\" (expected " + expected + ")";
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace kzlogmon
