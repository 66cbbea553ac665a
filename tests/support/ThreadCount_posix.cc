/*
 * Counts this process's threads by counting the entries of /proc/self/task, one per thread.
 */
#include <filesystem>
#include <iterator>

#include "support/ThreadCount.h"

namespace kztest {

std::ptrdiff_t ThreadCount() {
    namespace fs = std::filesystem;
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
}

}  // namespace kztest
