// Records per second of the module log beside the cost of one flushed small append. Each
// benchmark works in a machine root of its own below the temporary folder, so all of them hit
// the same disk (set TMPDIR to measure another one).
#include <benchmark/benchmark.h>

#include <string>

#include "modlog/VtLog.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

// Logs one record per iteration into a fresh log of its own.
template <typename Record>
void RunRecords(benchmark::State& state, Record record) {
    kztest::TempMachineRoot root;
    MyLog log;
    int count = 0;
    for (auto _ : state)
        record(log, ++count);
    state.SetItemsProcessed(state.iterations());
}

// Write waits for the flush of every record.
void BM_Write(benchmark::State& state) {
    RunRecords(state, [](MyLog& log, int count) {
        log.Write(kMyLogDebug, __FILE__, __LINE__, "Bench::Write",
                  "record %d: a message of an ordinary length, %s", count, "narrow");
    });
}
BENCHMARK(BM_Write)->UseRealTime();

// WriteW hands the flush to the module's flusher.
void BM_WriteW(benchmark::State& state) {
    RunRecords(state, [](MyLog& log, int count) {
        log.WriteW(kMyLogDebug, __FILE__, __LINE__, "Bench::WriteW",
                   L"record %d: a message of an ordinary length, %s", count, L"wide");
    });
}
BENCHMARK(BM_WriteW)->UseRealTime();

// What one record's flush costs at least: a small append and a flush on the same disk.
void BM_FlushSmallAppend(benchmark::State& state) {
    kztest::TempMachineRoot root;
    const std::wstring path =
        platform::JoinPath(platform::Utf8ToWide(root.path().string()), L"append.bin");
    platform::File file = platform::File::Open(path, platform::FileAccess::kReadWrite,
                                               platform::kShareRead | platform::kShareWrite,
                                               platform::FileDisposition::kOpenAlways);
    if (!file.IsOpen()) {
        state.SkipWithError("cannot open the file");
        return;
    }
    const std::string record(160, 'r');
    for (auto _ : state) {
        file.Write(record.data(), record.size());
        file.Flush();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlushSmallAppend)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
