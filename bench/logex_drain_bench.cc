// How fast the monitor's save steps drain the shared ring into a collection file while four
// threads append 120-byte lines, beside a plain sequential write() of the same bytes in the
// same chunk size to the same folder. Each iteration moves kBytesPerIteration; the drain stops
// once the writers are done and the ring is empty (after the reader's 10 ms stand-still).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logex/KzLogFile.h"
#include "logex/ShareLogFile.h"
#include "platform/named_object.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

constexpr std::size_t kLineBytes = 120;
constexpr int kWriters = 4;
constexpr std::size_t kBytesPerIteration = std::size_t{256} << 20;
constexpr std::size_t kLinesPerWriter = kBytesPerIteration / kLineBytes / kWriters;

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

void BM_DrainRingToCollectionFile(benchmark::State& state) {
    Bench& bench = TheBench();
    std::uint64_t saved = 0;
    std::uint64_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::filesystem::path path = bench.File("drain.log");
        std::filesystem::remove(path);
        KZLOGEX::CKzLogFile file;
        if (!file.CreateFile(platform::Utf8ToWide(path.string())))
            std::abort();
        file.SetRollSize(KZLOGEX::CKzLogFile::kMaxRollSize);  // one sequential region
        file.readPosition = bench.ring.WriteCounter();
        const std::uint32_t start = file.readPosition;
        std::atomic<int> running{kWriters};
        state.ResumeTiming();

        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&] {
                for (std::size_t i = 0; i < kLinesPerWriter; ++i)
                    bench.ring.AppendLog(bench.line.data(), kLineBytes);
                running.fetch_sub(1);
            });
        }
        for (;;) {
            const std::uint32_t pending = file.SaveShareLog_Stepwise(bench.ring);
            const bool writersDone = running.load() == 0;
            if (writersDone && pending == 0 && file.readPosition == bench.ring.WriteCounter())
                break;
            if (pending == 0)
                platform::WaitForEvent(*bench.ring.ChangeEvent(), 10);
        }
        for (std::thread& writer : writers)
            writer.join();
        file.Close();

        state.PauseTiming();
        saved += file.SavedTotal();
        written += bench.ring.WriteCounter() - start;
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(saved));
    state.SetItemsProcessed(static_cast<std::int64_t>(saved / kLineBytes));
    state.counters["lost_bytes"] = static_cast<double>(written - saved);
}
BENCHMARK(BM_DrainRingToCollectionFile)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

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

// Prints the drain's rate as a share of the plain write's after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end())
                continue;
            if (run.benchmark_name().starts_with("BM_DrainRingToCollectionFile"))
                drain_ = rate->second.value;
            if (run.benchmark_name().starts_with("BM_PlainSequentialWrite"))
                plain_ = rate->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (drain_ > 0 && plain_ > 0) {
            std::printf("drain %.0f MB/s (%.0f lines/s), plain write %.0f MB/s: %.0f%%\n",
                        drain_ / 1e6, drain_ / kLineBytes, plain_ / 1e6, 100 * drain_ / plain_);
        }
    }

  private:
    double drain_ = 0;
    double plain_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
