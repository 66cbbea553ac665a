// The number of threads this process runs, as the system counts them. One implementation per
// platform (ThreadCount_posix.cc, ThreadCount_win32.cc).
#pragma once

#include <cstddef>

namespace kztest {

std::ptrdiff_t ThreadCount();

}  // namespace kztest
