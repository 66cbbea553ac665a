// What the SDK's log callbacks received, and on which threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kztest {

struct LogRecorder {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;

    void Add(const char* text) {
        {
            std::lock_guard lock(mutex);
            lines.emplace_back(text);
            threads.push_back(std::this_thread::get_id());
        }
        arrived.notify_all();
    }
    // Waits (generously) for a line that starts with prefix; returns it, or "" on timeout.
    std::string WaitFor(const std::string& prefix) {
        std::unique_lock lock(mutex);
        std::string found;
        arrived.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const std::string& line : lines) {
                if (line.rfind(prefix, 0) == 0) {
                    found = line;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // How many lines so far start with prefix.
    std::size_t CountStarting(const std::string& prefix) {
        std::lock_guard lock(mutex);
        std::size_t count = 0;
        for (const std::string& line : lines)
            count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }
    std::size_t Count() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
    void Clear() {
        std::lock_guard lock(mutex);
        lines.clear();
        threads.clear();
    }
};

// The recorders of the SDK's two log outputs, and the callbacks that feed them.
inline LogRecorder g_system;
inline LogRecorder g_business;
inline void SystemLine(std::int32_t, const char* text) {
    g_system.Add(text);
}
inline void BusinessLine(std::int32_t, const char* text) {
    g_business.Add(text);
}

}  // namespace kztest
