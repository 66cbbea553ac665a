// What one log statement costs its caller: the log client's WriteW of a line of about 150 bytes
// with two arguments into the shared ring, beside spdlog formatting the same message with a
// header of the same fields to a null sink (which formats the message only), to a sink that
// formats the whole line and drops it, to a file sink and through its asynchronous logger; from
// 1 and 4 threads. And the cost of a statement whose level is disabled, in both.
//
// Time is wall-clock nanoseconds per line of all threads together: a caller's cost per call is
// Time multiplied by the number of threads. items_per_second counts the lines of all threads. No
// monitor drains the ring here: the ring wraps, and the change event stays signalled, as between
// two drains of a running monitor.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "logex/LogLevels.h"
#include "logex/ShareLogClient.h"
#include "platform/registry.h"
#include "support/SharedLogReader.h"
#include "support/TempMachineRoot.h"

namespace {

// A configuration set's log statement of the company-configuration base.
constexpr const wchar_t* kSource = L"CompanyBasicConfig";
constexpr const wchar_t* kFunction = L"CCompanyCFGBase::OnRefreshConfig";
constexpr int kLine = 62;
constexpr const wchar_t* kWideFormat = L"Set %s applied, modify %d";
constexpr const char* kSpdlogFormat = "Set {} applied, modify {}";
constexpr const wchar_t* kSetNameWide = L"SPAKnockStrategy";
constexpr const char* kSetName = "SPAKnockStrategy";
// The client's header fields: level, time, executable, process and thread, module, source, line
// and function.
constexpr const char* kSpdlogPattern =
    "[%5l][%H:%M:%S.%e][logex_front_bench %5P.%-5t][KzSPA.dll->CompanyBasicConfig@62@"
    "OnRefreshConfig]: %v";

// spdlog's null sink drops the record before its pattern is applied; this sink applies it and
// drops the formatted line, which is what spdlog's formatting of the whole line costs.
class FormattingNullSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::size_t lastLineBytes = 0;

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        lastLineBytes = formatted.size();
        benchmark::DoNotOptimize(formatted.data());
    }
    void flush_() override {}
};

struct Environment {
    Environment() {
        const std::filesystem::path install = root / "install";
        std::filesystem::create_directories(install);
        platform::WriteRegistryString(platform::RegistryRoot::kLocalMachine,
                                      L"SOFTWARE\\Vantrel\\PellionMgr", L"InstallDir",
                                      install.wstring());
        client = GetShareLogClient();
        if (!client->IsNeedDispose(KZLOGEX::kLevelInfo))
            std::abort();

        null_logger = std::make_shared<spdlog::logger>(
            "null", std::make_shared<spdlog::sinks::null_sink_mt>());
        formatting_sink = std::make_shared<FormattingNullSink>();
        formatting_logger = std::make_shared<spdlog::logger>("format", formatting_sink);
        file_logger = std::make_shared<spdlog::logger>(
            "file",
            std::make_shared<spdlog::sinks::basic_file_sink_mt>((root / "file.log").string()));
        spdlog::init_thread_pool(8192, 1);
        async_logger = std::make_shared<spdlog::async_logger>(
            "async",
            std::make_shared<spdlog::sinks::basic_file_sink_mt>((root / "async.log").string()),
            spdlog::thread_pool(), spdlog::async_overflow_policy::block);
        for (auto* logger : {null_logger.get(), formatting_logger.get(), file_logger.get(),
                             static_cast<spdlog::logger*>(async_logger.get())}) {
            logger->set_pattern(kSpdlogPattern);
            logger->set_level(spdlog::level::info);
        }

        // The lengths of the lines both write, with their line ends.
        client->WriteW(nullptr, KZLOGEX::kLevelInfo, 0, kSource, kLine, kFunction, kWideFormat,
                       kSetNameWide, 12345);
        clientLineBytes = kztest::ReadSharedRing().size();
        formatting_logger->info(kSpdlogFormat, kSetName, 12345);
        spdlogLineBytes = formatting_sink->lastLineBytes;
    }

    kztest::TempMachineRoot root;
    CShareLogClient* client = nullptr;
    std::shared_ptr<spdlog::logger> null_logger;
    std::shared_ptr<FormattingNullSink> formatting_sink;
    std::shared_ptr<spdlog::logger> formatting_logger;
    std::shared_ptr<spdlog::logger> file_logger;
    std::shared_ptr<spdlog::async_logger> async_logger;
    std::size_t clientLineBytes = 0;
    std::size_t spdlogLineBytes = 0;
};

Environment& TheEnvironment() {
    static Environment environment;
    return environment;
}

void BM_ClientWriteW(benchmark::State& state) {
    CShareLogClient* client = TheEnvironment().client;
    state.counters["line_bytes"] = benchmark::Counter(
        static_cast<double>(TheEnvironment().clientLineBytes), benchmark::Counter::kAvgThreads);
    int modify = 0;
    for (auto _ : state) {
        if (client->IsNeedDispose(KZLOGEX::kLevelInfo)) {
            client->WriteW(nullptr, KZLOGEX::kLevelInfo, 0, kSource, kLine, kFunction, kWideFormat,
                           kSetNameWide, ++modify);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientWriteW)->Threads(1)->Threads(4)->UseRealTime();

void RunSpdlog(benchmark::State& state, spdlog::logger& logger) {
    state.counters["line_bytes"] = benchmark::Counter(
        static_cast<double>(TheEnvironment().spdlogLineBytes), benchmark::Counter::kAvgThreads);
    int modify = 0;
    for (auto _ : state)
        logger.info(kSpdlogFormat, kSetName, ++modify);
    state.SetItemsProcessed(state.iterations());
}

void BM_SpdlogNullSink(benchmark::State& state) {
    RunSpdlog(state, *TheEnvironment().null_logger);
}
BENCHMARK(BM_SpdlogNullSink)->Threads(1)->Threads(4)->UseRealTime();

void BM_SpdlogFormatLine(benchmark::State& state) {
    RunSpdlog(state, *TheEnvironment().formatting_logger);
}
BENCHMARK(BM_SpdlogFormatLine)->Threads(1)->Threads(4)->UseRealTime();

void BM_SpdlogFileSink(benchmark::State& state) {
    RunSpdlog(state, *TheEnvironment().file_logger);
}
BENCHMARK(BM_SpdlogFileSink)->Threads(1)->Threads(4)->UseRealTime();

void BM_SpdlogAsyncFile(benchmark::State& state) {
    RunSpdlog(state, *TheEnvironment().async_logger);
}
BENCHMARK(BM_SpdlogAsyncFile)->Threads(1)->Threads(4)->UseRealTime();

void BM_ClientDisabledStatement(benchmark::State& state) {
    CShareLogClient* client = TheEnvironment().client;
    for (auto _ : state) {
        if (client->IsNeedDispose(KZLOGEX::kLevelDebug)) {
            client->WriteW(nullptr, KZLOGEX::kLevelDebug, 0, kSource, kLine, kFunction, kWideFormat,
                           kSetNameWide, 0);
        }
    }
}
BENCHMARK(BM_ClientDisabledStatement)->Threads(1)->Threads(4)->UseRealTime();

void BM_SpdlogDisabledStatement(benchmark::State& state) {
    spdlog::logger& logger = *TheEnvironment().null_logger;
    for (auto _ : state)
        logger.debug(kSpdlogFormat, kSetName, 0);
}
BENCHMARK(BM_SpdlogDisabledStatement)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
