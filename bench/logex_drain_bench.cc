// How fast the monitor's save steps drain the shared ring into a collection file, for 120-byte
// lines written by four threads, beside a plain sequential write() of the same bytes in the
// same 32 KiB chunks to the same folder, in the same run.
//
// Live: the four threads append kBytesPerIteration while the drain runs; the rate is the bytes
// saved over the wall time until the ring is empty, and lost_bytes counts what the ring
// overwrote before the drain reached it. Four threads contending for the ring's counter append
// less than the drain can take, so this rate is bounded by the writers.
// Backlog: the four threads fill the ring (what it keeps for a reader) and stop; then the drain
// alone is timed, with the tick count moved past the reader's 10 ms stand-still.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logex/KzLogFile.h"
#include "logex/ShareLogFile.h"
#include "platform/clock.h"
#include "platform/named_object.h"
#include "platform/test_hooks.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

constexpr std::size_t kLineBytes = 120;
constexpr int kWriters = 4;
constexpr std::size_t kBytesPerIteration = std::size_t{256} << 20;

struct Bench {
    Bench() {
        if (ring.Init(L"DrainBench") != 1 || ring.CreateImp() != 1)
            std::abort();
        line.assign(kLineBytes - 2, 'x');
        line += "\r\n";
    }
    std::filesystem::path File(const char* name) const { return root.path() / name; }

    kztest::TempMachineRoot root;
    KZLOGEX::CShareLogFile ring;
    std::string line;
};

Bench& TheBench() {
    static Bench bench;
    return bench;
}

// Starts the writers; each counts running down as its last act.
void AppendLines(Bench& bench, std::size_t linesPerWriter, std::atomic<int>& running) {
    for (int w = 0; w < kWriters; ++w) {
        std::thread([&bench, &running, linesPerWriter] {
            for (std::size_t i = 0; i < linesPerWriter; ++i)
                bench.ring.AppendLog(bench.line.data(), kLineBytes);
            running.fetch_sub(1);
        }).detach();
    }
}

struct CollectionFile {
    explicit CollectionFile(Bench& bench) : path(bench.File("drain.log")) {
        std::filesystem::remove(path);
        if (!file.CreateFile(platform::Utf8ToWide(path.string())))
            std::abort();
        file.SetRollSize(KZLOGEX::CKzLogFile::kMaxRollSize);  // one sequential region
        file.readPosition = bench.ring.WriteCounter();
    }
    ~CollectionFile() {
        file.Close();
        std::filesystem::remove(path);
    }
    std::filesystem::path path;
    KZLOGEX::CKzLogFile file;
};

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_DrainLive(benchmark::State& state) {
    Bench& bench = TheBench();
    std::uint64_t saved = 0;
    std::uint64_t written = 0;
    for (auto _ : state) {
        CollectionFile target(bench);
        KZLOGEX::CKzLogFile& file = target.file;
        const std::uint32_t start = file.readPosition;
        std::atomic<int> running{kWriters};
        const auto begin = std::chrono::steady_clock::now();
        AppendLines(bench, kBytesPerIteration / kLineBytes / kWriters, running);
        for (;;) {
            const std::uint32_t pending = file.SaveShareLog_Stepwise(bench.ring);
            if (running.load() == 0 && pending == 0 &&
                file.readPosition == bench.ring.WriteCounter())
                break;
            if (pending == 0)
                platform::WaitForEvent(*bench.ring.ChangeEvent(), 10);
        }
        file.Close();
        state.SetIterationTime(Seconds(begin));
        saved += file.SavedTotal();
        written += bench.ring.WriteCounter() - start;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(saved));
    state.SetItemsProcessed(static_cast<std::int64_t>(saved / kLineBytes));
    state.counters["lost_bytes"] = static_cast<double>(written - saved);
}
BENCHMARK(BM_DrainLive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DrainBacklog(benchmark::State& state) {
    Bench& bench = TheBench();
    constexpr std::size_t kKeptBytes = KZLOGEX::kRingBytes - KZLOGEX::kRingBytes / 32;
    constexpr std::size_t kLinesPerWriter = kKeptBytes / kLineBytes / kWriters;
    std::uint64_t saved = 0;
    std::int64_t tickOffset = 0;
    CollectionFile target(bench);
    KZLOGEX::CKzLogFile& file = target.file;
    for (auto _ : state) {
        std::atomic<int> running{kWriters};
        AppendLines(bench, kLinesPerWriter, running);
        while (running.load() != 0)
            std::this_thread::yield();
        const std::uint64_t before = file.SavedTotal();
        const auto begin = std::chrono::steady_clock::now();
        while (file.SaveShareLog_Stepwise(bench.ring) != 0 ||
               file.readPosition != bench.ring.WriteCounter()) {
            tickOffset += KZLOGEX::CShareLogFile::kStandStillMs + 1;
            platform::SetTickOffset(tickOffset);
        }
        state.SetIterationTime(Seconds(begin));
        saved += file.SavedTotal() - before;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(saved));
    state.SetItemsProcessed(static_cast<std::int64_t>(saved / kLineBytes));
}
BENCHMARK(BM_DrainBacklog)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_PlainSequentialWrite(benchmark::State& state) {
    Bench& bench = TheBench();
    std::string chunk;
    while (chunk.size() + kLineBytes <= KZLOGEX::CKzLogFile::kReadBufferBytes)
        chunk += bench.line;
    chunk.resize(KZLOGEX::CKzLogFile::kReadBufferBytes, 'x');
    std::uint64_t total = 0;
    for (auto _ : state) {
        const std::string path = bench.File("plain.log").string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
        if (fd < 0)
            std::abort();
        for (std::size_t done = 0; done < kBytesPerIteration; done += chunk.size()) {
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                std::abort();
        }
        ::close(fd);
        total += kBytesPerIteration;
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    state.SetItemsProcessed(static_cast<std::int64_t>(total / kLineBytes));
}
BENCHMARK(BM_PlainSequentialWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Prints each drain's rate as a share of the plain write's after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end())
                rates_.emplace_back(run.benchmark_name(), rate->second.value);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double plain = 0;
        for (const auto& [name, rate] : rates_) {
            if (name.starts_with("BM_PlainSequentialWrite"))
                plain = rate;
        }
        for (const auto& [name, rate] : rates_) {
            if (plain > 0 && name.starts_with("BM_Drain")) {
                std::printf("%s: %.0f MB/s, %.0f lines/s, %.0f%% of the plain write's %.0f MB/s\n",
                            name.c_str(), rate / 1e6, rate / kLineBytes, 100 * rate / plain,
                            plain / 1e6);
            }
        }
    }

  private:
    std::vector<std::pair<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
