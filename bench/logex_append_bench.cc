// Cost of appending one 120-byte log line to the shared ring, beside a plain memcpy of the
// same size into the same mapping: from 1, 4 and 8 threads of one process, and from 4 processes;
// and from one thread while another process waits for the ring's change event (compare with
// BM_AppendLog/threads:1). Times are wall-clock nanoseconds per append of one thread (or
// process).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logex/GetEvent.h"
#include "logex/LogSession.h"
#include "logex/ShareLogFile.h"
#include "platform/named_object.h"
#include "support/TempMachineRoot.h"

namespace {

constexpr std::size_t kLineBytes = 120;
constexpr int kProcesses = 4;

struct Session {
    Session() {
        if (file.Init(L"Bench") != 1 || file.CreateImp() != 1)
            std::abort();
        line.assign(kLineBytes - 2, 'x');
        line += "\r\n";
    }
    std::uint8_t* Ring() const {
        return reinterpret_cast<std::uint8_t*>(file.SharedHeader()) + KZLOGEX::kRingOffset;
    }

    kztest::TempMachineRoot root;
    KZLOGEX::CShareLogFile file;
    std::string line;
};

Session& TheSession() {
    static Session session;
    return session;
}

void BM_AppendLog(benchmark::State& state) {
    Session& session = TheSession();
    for (auto _ : state) {
        benchmark::DoNotOptimize(session.file.AppendLog(session.line.data(), kLineBytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLineBytes));
}
BENCHMARK(BM_AppendLog)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// A reader in a process of its own, as the monitor is, that sleeps in a wait for the ring's
// change event. Woken, the waiting reader first does what the monitor does with a read's worth
// of the ring (32 KiB written to a file) before it waits again; the eager reader waits again at
// once, which makes it take every signal it can and is the dearest reader there is.
class ReaderProcess {
  public:
    explicit ReaderProcess(std::size_t work_bytes) : pid_(fork()) {
        if (pid_ == 0) {
            auto change = KZLOGEX::GetEvent(KZLOGEX::kLogChangeEvent, L"Bench");
            const std::string path = (TheSession().root.path() / "reader.log").string();
            const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const std::vector<char> chunk(work_bytes + 1, 'r');
            for (;;) {
                platform::WaitForEvent(*change, 20);
                if (work_bytes > 0 && pwrite(file, chunk.data(), work_bytes, 0) < 0)
                    _exit(1);
            }
        }
        // Until it is asleep in its wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~ReaderProcess() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_;
};

void AppendWithReader(benchmark::State& state, std::size_t work_bytes) {
    Session& session = TheSession();
    ReaderProcess reader(work_bytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(session.file.AppendLog(session.line.data(), kLineBytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLineBytes));
}

void BM_AppendLog_WaitingReader(benchmark::State& state) {
    AppendWithReader(state, KZLOGEX::CShareLogFile::kMaxReadBytes);
}
BENCHMARK(BM_AppendLog_WaitingReader)->UseRealTime();

void BM_AppendLog_EagerReader(benchmark::State& state) {
    AppendWithReader(state, 0);
}
BENCHMARK(BM_AppendLog_EagerReader)->UseRealTime();

// The same copy without the reservation and the event: each thread walks its own stretch.
void BM_MemcpyIntoRing(benchmark::State& state) {
    Session& session = TheSession();
    std::uint8_t* ring = session.Ring();
    const std::size_t stretch = KZLOGEX::kRingBytes / 8;
    std::size_t offset = static_cast<std::size_t>(state.thread_index()) * stretch;
    const std::size_t end = offset + stretch - kLineBytes;
    const std::size_t start = offset;
    for (auto _ : state) {
        std::memcpy(ring + offset, session.line.data(), kLineBytes);
        benchmark::ClobberMemory();
        offset += kLineBytes;
        if (offset > end)
            offset = start;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLineBytes));
}
BENCHMARK(BM_MemcpyIntoRing)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Four forked processes append at once through the mapping they share; the time of an
// iteration is the slowest process's wall time for its appends.
void RunProcesses(benchmark::State& state, bool append) {
    Session& session = TheSession();
    auto* go = static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>),
                                                   PROT_READ | PROT_WRITE,
                                                   MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    const std::int64_t appends = 200000;
    for (auto _ : state) {
        go->store(0);
        std::vector<int> readers;
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            int fds[2];
            if (pipe(fds) != 0)
                std::abort();
            pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                while (go->load() == 0) {
                }
                const auto begin = std::chrono::steady_clock::now();
                std::uint8_t* ring = session.Ring() + static_cast<std::size_t>(p) * 0x40000;
                for (std::int64_t i = 0; i < appends; ++i) {
                    if (append) {
                        session.file.AppendLog(session.line.data(), kLineBytes);
                    } else {
                        std::memcpy(ring + (i % 2000) * kLineBytes, session.line.data(),
                                    kLineBytes);
                        benchmark::ClobberMemory();
                    }
                }
                const double ns = std::chrono::duration<double, std::nano>(
                                      std::chrono::steady_clock::now() - begin)
                                      .count();
                if (write(fds[1], &ns, sizeof ns) != sizeof ns)
                    _exit(1);
                _exit(0);
            }
            close(fds[1]);
            readers.push_back(fds[0]);
            children.push_back(pid);
        }
        go->store(1);
        double slowest = 0;
        for (int fd : readers) {
            double ns = 0;
            if (read(fd, &ns, sizeof ns) == sizeof ns && ns > slowest)
                slowest = ns;
            close(fd);
        }
        for (pid_t pid : children)
            waitpid(pid, nullptr, 0);
        state.SetIterationTime(slowest / 1e9 / static_cast<double>(appends));
    }
    munmap(go, sizeof(std::atomic<int>));
}

void BM_AppendLog_4Processes(benchmark::State& state) {
    RunProcesses(state, true);
}
BENCHMARK(BM_AppendLog_4Processes)->UseManualTime()->Iterations(5);

void BM_MemcpyIntoRing_4Processes(benchmark::State& state) {
    RunProcesses(state, false);
}
BENCHMARK(BM_MemcpyIntoRing_4Processes)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
