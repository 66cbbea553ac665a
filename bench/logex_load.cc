// The shared log under load: writer processes of several threads append numbered lines to the
// client's shared ring while kzlogmon collects them, and the collected files are checked line by
// line afterwards. Not a timed test: run it on a loaded machine and read the figures it prints.
//
//   logex_load [--kzlogmon PATH] [--processes 8] [--threads 4] [--interval-us 100] [--seconds 20]
//              [--kill-at-ms MS --down-ms MS]
//
// With --kill-at-ms, kzlogmon is killed with SIGKILL that long after the writers started and a
// new one is started --down-ms later (it takes a moment more to start and say it monitors). The figures: lines written, collected, lost (written but
// never collected), duplicated, malformed, and NUL bytes in the files; for a kill, the bytes the
// writers appended while no monitor ran and how many of those the ring could no longer hold.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logex/LogSession.h"
#include "logex/ShareLogFile.h"
#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const wchar_t* kLogger = L"Global\\ZwMaster{A70D9820-8CAC-4a7d-BE89-93C635017BBC}";
// kzlogmon's --file-size: one file for the whole run.
constexpr const char* kFileSizeKiB = "3145728";
// The drain is over when the files have not grown for this long.
constexpr auto kDrainQuiet = std::chrono::seconds(3);

struct Options {
    fs::path kzlogmon = KZ_LOGMON_PROGRAM;
    int processes = 8;
    int threads = 4;
    int intervalUs = 100;
    int seconds = 20;
    int killAtMs = -1;
    int downMs = 0;
};

// "P03 T2 000000123 " and a filler whose length depends on the number, then CR LF: 60 to 250
// bytes, as the client's lines are.
std::string Line(int process, int thread, long number) {
    char head[32];
    const int n = std::snprintf(head, sizeof head, "P%02d T%d %09ld ", process, thread, number);
    std::string line(head, static_cast<std::size_t>(n));
    line.append(static_cast<std::size_t>(40 + number * 37 % 190),
                static_cast<char>('a' + number % 26));
    return line + "\r\n";
}

// A writer process: threads append lines, one every interval, until the time is up; prints
// how many each wrote.
int RunWriter(int process, int threads, int intervalUs, int seconds) {
    KZLOGEX::CShareLogFile session;
    if (session.Init(kLogger) != 1 || !session.TryCreate())
        return 3;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<long> written(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            long& count = written[static_cast<std::size_t>(t)];
            while (Clock::now() < end) {
                const std::string line = Line(process, t, count);
                if (session.AppendLog(line.data(), static_cast<std::uint32_t>(line.size())) > 0)
                    ++count;
                std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    for (int t = 0; t < threads; ++t)
        std::printf("%d %d %ld\n", process, t, written[static_cast<std::size_t>(t)]);
    return 0;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--kzlogmon")
            options.kzlogmon = value;
        else if (name == "--processes")
            options.processes = std::atoi(value);
        else if (name == "--threads")
            options.threads = std::atoi(value);
        else if (name == "--interval-us")
            options.intervalUs = std::atoi(value);
        else if (name == "--seconds")
            options.seconds = std::atoi(value);
        else if (name == "--kill-at-ms")
            options.killAtMs = std::atoi(value);
        else if (name == "--down-ms")
            options.downMs = std::atoi(value);
        else
            return false;
    }
    return argc % 2 == 1 && !options.kzlogmon.empty() && options.processes > 0 &&
           options.threads > 0 && options.seconds > 0;
}

std::vector<fs::path> LogFiles(const fs::path& logs) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(logs)) {
        if (entry.path().extension() == ".log")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::uintmax_t TotalSize(const fs::path& logs) {
    std::uintmax_t total = 0;
    for (const fs::path& file : LogFiles(logs))
        total += fs::file_size(file);
    return total;
}

kztest::ChildProcess StartMonitor(const Options& options, const fs::path& install,
                                  const fs::path& output) {
    kztest::ChildProcess monitor(options.kzlogmon,
                                 {"--dir", install.string(), "--file-size", kFileSizeKiB}, output);
    kztest::WaitForLine(
        output, [](const std::string& line) { return line.starts_with("kzlogmon: monitoring"); },
        std::chrono::seconds(30));
    return monitor;
}

struct Figures {
    long collected = 0;
    long duplicated = 0;
    long malformed = 0;
    long nulBytes = 0;
    std::string firstMalformed;
    std::map<std::pair<int, int>, std::vector<bool>> seen;
};

void Collect(const std::string& text, Figures& figures) {
    figures.nulBytes += std::count(text.begin(), text.end(), '\0');
    for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        const std::string line = text.substr(start, end - start + 2);
        // kzlogmon's own lines through the engine's front.
        if (line.starts_with("[ INFO][") && line.find("[kzlogmon ") != std::string::npos)
            continue;
        int process = -1, thread = -1;
        long number = -1;
        if (std::sscanf(line.c_str(), "P%d T%d %ld ", &process, &thread, &number) != 3 ||
            number < 0 || line != Line(process, thread, number)) {
            if (figures.malformed++ == 0)
                figures.firstMalformed = line.substr(0, 100);
            continue;
        }
        std::vector<bool>& seen = figures.seen[{process, thread}];
        if (seen.size() <= static_cast<std::size_t>(number))
            seen.resize(static_cast<std::size_t>(number) + 1);
        if (seen[static_cast<std::size_t>(number)])
            ++figures.duplicated;
        seen[static_cast<std::size_t>(number)] = true;
        ++figures.collected;
    }
}

int RunLoad(const Options& options) {
    kztest::TempMachineRoot root;
    const fs::path install = root / "install";
    const fs::path logs = root / "logs";
    fs::create_directories(install);
    fs::create_directories(logs);
    std::ofstream(install / "KzLogEx.ini", std::ios::binary)
        << "[Default]\r\nSavePath=" << logs.string() << "\r\n";
    // Held as the client's long-running processes hold it: the ring outlives a killed monitor.
    KZLOGEX::CShareLogFile session;
    if (session.Init(kLogger) != 1 || !session.TryCreate()) {
        std::fprintf(stderr, "logex_load: the session cannot be had\n");
        return 1;
    }
    auto monitor = std::make_unique<kztest::ChildProcess>(
        StartMonitor(options, install, root / "kzlogmon-1.txt"));

    const auto started = Clock::now();
    std::vector<kztest::ChildProcess> writers;
    for (int p = 0; p < options.processes; ++p) {
        writers.emplace_back(
            kztest::SelfExecutable(),
            std::vector<std::string>{"--writer", std::to_string(p), std::to_string(options.threads),
                                     std::to_string(options.intervalUs),
                                     std::to_string(options.seconds)},
            root / ("writer-" + std::to_string(p) + ".txt"));
    }
    std::uint32_t killedAt = 0, restartedAt = 0;
    if (options.killAtMs >= 0) {
        std::this_thread::sleep_until(started + std::chrono::milliseconds(options.killAtMs));
        monitor->Signal(SIGKILL);
        monitor->Wait();
        killedAt = session.WriteCounter();
        std::this_thread::sleep_for(std::chrono::milliseconds(options.downMs));
        monitor = std::make_unique<kztest::ChildProcess>(
            StartMonitor(options, install, root / "kzlogmon-2.txt"));
        restartedAt = session.WriteCounter();
    }
    for (kztest::ChildProcess& writer : writers) {
        if (writer.Wait() != 0) {
            std::fprintf(stderr, "logex_load: a writer failed\n");
            return 1;
        }
    }
    const double writing = std::chrono::duration<double>(Clock::now() - started).count();
    const std::uint32_t counter = session.WriteCounter();
    for (std::uintmax_t size = TotalSize(logs), last = size + 1; size != last;) {
        std::this_thread::sleep_for(kDrainQuiet);
        last = size;
        size = TotalSize(logs);
    }
    monitor->Signal(SIGTERM);
    monitor->Wait();

    long written = 0;
    std::map<std::pair<int, int>, long> counts;
    for (int p = 0; p < options.processes; ++p) {
        for (const std::string& row :
             kztest::ReadLines(root / ("writer-" + std::to_string(p) + ".txt"))) {
            int process = 0, thread = 0;
            long count = 0;
            if (std::sscanf(row.c_str(), "%d %d %ld", &process, &thread, &count) == 3) {
                counts[{process, thread}] = count;
                written += count;
            }
        }
    }
    Figures figures;
    for (const fs::path& file : LogFiles(logs)) {
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Collect(text.substr(std::min<std::size_t>(3, text.size())), figures);
    }
    long lost = 0;
    for (const auto& [writer, count] : counts) {
        const std::vector<bool>& seen = figures.seen[writer];
        for (long n = 0; n < count; ++n)
            lost += n >= static_cast<long>(seen.size()) || !seen[static_cast<std::size_t>(n)];
    }
    std::printf("writers: %d processes x %d threads, a line every %d us, %.1f s\n",
                options.processes, options.threads, options.intervalUs, writing);
    std::printf("lines written: %ld (%.0f lines/s, %u bytes through the ring)\n", written,
                written / writing, counter);
    std::printf("collected: %ld, lost: %ld, duplicated: %ld, malformed: %ld, NUL bytes: %ld\n",
                figures.collected, lost, figures.duplicated, figures.malformed, figures.nulBytes);
    if (figures.malformed > 0)
        std::printf("first malformed line: %s\n", figures.firstMalformed.c_str());
    if (options.killAtMs >= 0) {
        const std::uint32_t down = restartedAt - killedAt;
        const std::uint32_t keep = KZLOGEX::kRingBytes - KZLOGEX::kRingBytes / 32;
        std::printf(
            "monitor killed at %d ms, restarted %d ms later: %u bytes appended meanwhile, "
            "%u of them beyond what the ring keeps for a reader (about %.0f lines)\n",
            options.killAtMs, options.downMs, down, down > keep ? down - keep : 0,
            written > 0 && down > keep ? (down - keep) / (double(counter) / written) : 0.0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string_view(argv[1]) == "--writer")
        return RunWriter(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                         std::atoi(argv[5]));
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: logex_load [--kzlogmon PATH] [--processes N] [--threads N] "
                     "[--interval-us US] [--seconds S] [--kill-at-ms MS --down-ms MS]\n");
        return 2;
    }
    return RunLoad(options);
}
