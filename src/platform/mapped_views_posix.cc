// The table of views is a fixed array of slots whose fields are atomics, so that the SIGBUS
// handler can read it at any instruction without taking a lock. A slot is claimed (1), then live
// (2) once its fields are written, vanished (3) after a repair, and free (0) again when its view
// is forgotten.
#include "platform/posix/mapped_views.h"

#include <signal.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/posix/signal_chain.h"

namespace platform::posix {
namespace {

constexpr int kMaxViews = 4096;

enum SlotState : int { kFree = 0, kClaimed = 1, kLive = 2, kVanished = kViewVanishedState };

struct Slot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::size_t> size{0};
    std::atomic<int> fd{-1};
    std::atomic<int> markFd{-1};
    std::atomic<int> state{kFree};
};

constinit std::array<Slot, kMaxViews> g_slots;
// Slots at and beyond this index have never been used.
constinit std::atomic<int> g_usedSlots{0};

struct sigaction g_previousAction;
std::once_flag g_installed;
std::atomic<bool> g_handlerInstalled{false};

bool Holds(const Slot& slot, std::uintptr_t address) {
    const std::uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
    return address >= begin && address - begin < slot.size.load(std::memory_order_relaxed);
}

void OnBusError(int signal, siginfo_t* info, void* context) {
    if (IsSynchronousFault(info) && RepairVanishedView(info->si_addr))
        return;
    PassOnToPrevious(g_previousAction, signal, info, context);
}

void InstallHandler() {
    struct sigaction action = {};
    action.sa_sigaction = &OnBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    g_handlerInstalled = sigaction(SIGBUS, &action, &g_previousAction) == 0;
}

// This module's handler must not stay installed once the module is unloaded.
struct HandlerRemoval {
    ~HandlerRemoval() {
        struct sigaction current = {};
        if (g_handlerInstalled.load() && sigaction(SIGBUS, nullptr, &current) == 0 &&
            (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &OnBusError) {
            sigaction(SIGBUS, &g_previousAction, nullptr);
        }
    }
} g_handlerRemoval;

}  // namespace

int RegisterView(void* begin, std::size_t size, int fd, int mark_fd) {
    std::call_once(g_installed, InstallHandler);
    for (int i = 0; i < kMaxViews; ++i) {
        Slot& slot = g_slots[i];
        int expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kClaimed))
            continue;
        slot.begin.store(reinterpret_cast<std::uintptr_t>(begin), std::memory_order_relaxed);
        slot.size.store(size, std::memory_order_relaxed);
        slot.fd.store(fd, std::memory_order_relaxed);
        slot.markFd.store(mark_fd, std::memory_order_relaxed);
        slot.state.store(kLive, std::memory_order_release);
        int used = g_usedSlots.load();
        while (used <= i && !g_usedSlots.compare_exchange_weak(used, i + 1)) {
        }
        return i;
    }
    return -1;
}

void UnregisterView(int slot) {
    if (slot < 0)
        return;
    g_slots[slot].state.store(kClaimed);
    g_slots[slot].size.store(0, std::memory_order_relaxed);
    g_slots[slot].state.store(kFree, std::memory_order_release);
}

const std::atomic<int>& ViewStateOf(int slot) {
    static const std::atomic<int> unregistered{kLive};
    return slot >= 0 ? g_slots[slot].state : unregistered;
}

std::optional<ViewAddress> FindView(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const int used = g_usedSlots.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        const Slot& slot = g_slots[i];
        if (slot.state.load(std::memory_order_acquire) == kLive && Holds(slot, at)) {
            return ViewAddress{slot.fd.load(std::memory_order_relaxed),
                               slot.markFd.load(std::memory_order_relaxed),
                               at - slot.begin.load(std::memory_order_relaxed)};
        }
    }
    return std::nullopt;
}

bool RepairVanishedView(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const int used = g_usedSlots.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        Slot& slot = g_slots[i];
        const int state = slot.state.load(std::memory_order_acquire);
        if ((state != kLive && state != kVanished) || !Holds(slot, at))
            continue;
        // Another thread may have repaired it a moment ago: the access then finds zero pages.
        if (state == kLive) {
            void* begin = reinterpret_cast<void*>(slot.begin.load(std::memory_order_relaxed));
            if (mmap(begin, slot.size.load(std::memory_order_relaxed), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
                return false;
            }
            slot.state.store(kVanished, std::memory_order_release);
        }
        return true;
    }
    return false;
}

}  // namespace platform::posix
