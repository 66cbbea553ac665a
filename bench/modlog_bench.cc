// Records per second of the module log beside its anchors, with 1 and 4 threads: spdlog's file
// sink with a flush per line and without, a bare write() of the bytes of one record, and a bare
// write() followed by fdatasync(). Every benchmark works in a machine root of its own below the
// temporary folder, so all of them hit the same disk (set TMPDIR to measure another one). After
// the table, the ratios that the module log is held to.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "modlog/VtLog.h"
#include "support/TempMachineRoot.h"

namespace {

constexpr int kManyThreads = 4;

// "record NNNNNN, " and this tail make a 100-character message; a record of it is about 358
// bytes of UTF-16LE (the header's ids and line vary in length).
#define KZ_BENCH_TAIL \
    "a message of an ordinary length for the module log's benchmark, written over and over"
constexpr const char* kMessageTail = KZ_BENCH_TAIL;
constexpr const wchar_t* kWideMessageTail = L"" KZ_BENCH_TAIL;
constexpr std::size_t kRecordBytes = 358;

// What the threads of one benchmark share: made before they start, in a machine root of its
// own, and removed after they end.
template <typename Target>
struct Shared {
    static void SetUp(const benchmark::State&) {
        root = std::make_unique<kztest::TempMachineRoot>();
        target = std::make_unique<Target>(root->path());
    }
    static void TearDown(const benchmark::State&) {
        target.reset();
        root.reset();
    }
    static inline std::unique_ptr<kztest::TempMachineRoot> root;
    static inline std::unique_ptr<Target> target;
};

// Registers fn for 1 and 4 threads, with target shared between them.
template <typename Target>
void Register(const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)
        ->Setup(&Shared<Target>::SetUp)
        ->Teardown(&Shared<Target>::TearDown)
        ->Threads(1)
        ->Threads(kManyThreads)
        ->UseRealTime();
}

struct Log {
    explicit Log(const std::filesystem::path&) {}
    MyLog log;
};

void WriteWRecords(benchmark::State& state) {
    MyLog& log = Shared<Log>::target->log;
    int count = 0;
    for (auto _ : state) {
        log.WriteW(kMyLogDebug, __FILE__, __LINE__, "Bench::Record", L"record %06d, %s", ++count,
                   kWideMessageTail);
    }
    state.SetItemsProcessed(state.iterations());
}

void WriteRecords(benchmark::State& state) {
    MyLog& log = Shared<Log>::target->log;
    int count = 0;
    for (auto _ : state) {
        log.Write(kMyLogDebug, __FILE__, __LINE__, "Bench::Record", "record %06d, %s", ++count,
                  kMessageTail);
    }
    state.SetItemsProcessed(state.iterations());
}

// spdlog's flush is a write() of what its stream buffered, never an fdatasync().
template <bool kFlushEveryLine>
struct Spdlog {
    explicit Spdlog(const std::filesystem::path& root)
        : logger("bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>(
                              (root / "spdlog.log").string(), true)) {
        if (kFlushEveryLine)
            logger.flush_on(spdlog::level::trace);
    }
    spdlog::logger logger;
};

template <bool kFlushEveryLine>
void SpdlogRecords(benchmark::State& state) {
    spdlog::logger& logger = Shared<Spdlog<kFlushEveryLine>>::target->logger;
    int count = 0;
    for (auto _ : state)
        logger.info("record {:06d}, {}", ++count, kMessageTail);
    state.SetItemsProcessed(state.iterations());
}

struct AppendFile {
    explicit AppendFile(const std::filesystem::path& root)
        : fd(::open((root / "append.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                    0600)),
          record(kRecordBytes, 'r') {
        if (fd < 0)
            std::abort();
    }
    ~AppendFile() { ::close(fd); }
    int fd;
    std::string record;
};

template <bool kSync>
void BareWrites(benchmark::State& state) {
    const AppendFile& file = *Shared<AppendFile>::target;
    for (auto _ : state) {
        if (::write(file.fd, file.record.data(), file.record.size()) !=
                static_cast<ssize_t>(file.record.size()) ||
            (kSync && ::fdatasync(file.fd) != 0)) {
            state.SkipWithError("write or fdatasync failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The console table, then each goal as the ratio it is judged by.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // The median of the repetitions where there are several, else the one run.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto rate = run.counters.find("items_per_second");
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || rate == run.counters.end() ||
                (run.run_type == Run::RT_Aggregate && !median)) {
                continue;
            }
            const std::string name = Name(run.run_name.function_name.c_str(), run.threads);
            if (median || !medians_.contains(name))
                rates_[name] = rate->second.value;
            if (median)
                medians_.insert(name);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nGoals (records/s taken from the table above)\n");
        // Time per record of a over b: the inverse ratio of their rates.
        Ratio("WriteW, 1 thread: time per record / spdlog flushed (goal <= 1.3)", "WriteW", 1,
              "SpdlogFlushed", 1, true);
        Ratio("WriteW, 4 threads: records/s / spdlog flushed (goal >= 1.0)", "WriteW", 4,
              "SpdlogFlushed", 4, false);
        Ratio("Write, 1 thread: time per record / write+fdatasync (goal <= 1.1)", "Write", 1,
              "BareWriteFdatasync", 1, true);
        Ratio("Write, 4 threads: records/s / write+fdatasync, 4 threads", "Write", 4,
              "BareWriteFdatasync", 4, false);
    }

  private:
    static std::string Name(const char* family, std::int64_t threads) {
        return std::string(family) + "/" + std::to_string(threads);
    }
    void Ratio(const char* what, const char* a, int aThreads, const char* b, int bThreads,
               bool timeRatio) {
        const auto ra = rates_.find(Name(a, aThreads));
        const auto rb = rates_.find(Name(b, bThreads));
        if (ra == rates_.end() || rb == rates_.end() || ra->second <= 0 || rb->second <= 0)
            return;
        const double ratio = timeRatio ? rb->second / ra->second : ra->second / rb->second;
        std::printf("  %-72s %6.2f\n", what, ratio);
    }

    std::map<std::string, double> rates_;
    std::set<std::string> medians_;
};

}  // namespace

// The disk that fdatasync() waits for is shared and its latency drifts from second to second:
// unless told otherwise, each benchmark runs five times, interleaved with the others, and the
// medians are compared.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    const bool repetitionsGiven = std::any_of(args.begin() + 1, args.end(), [](const char* a) {
        return std::string_view(a).starts_with("--benchmark_repetitions");
    });
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    if (!repetitionsGiven)
        args.insert(args.begin() + 1, {repetitions.data(), interleaving.data(), aggregates.data()});
    argc = static_cast<int>(args.size());
    argv = args.data();
    Register<Log>("WriteW", &WriteWRecords);
    Register<Log>("Write", &WriteRecords);
    Register<Spdlog<true>>("SpdlogFlushed", &SpdlogRecords<true>);
    Register<Spdlog<false>>("SpdlogBuffered", &SpdlogRecords<false>);
    Register<AppendFile>("BareWrite", &BareWrites<false>);
    Register<AppendFile>("BareWriteFdatasync", &BareWrites<true>);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
