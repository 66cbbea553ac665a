// Where calls from outside enter the plug-in (the host, the IPC channel, the SDK): no C++
// exception goes back to the caller. A call that an exception ends writes one ERROR line under
// its own function name and returns its failure value.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <type_traits>
#include <utility>

// The ERROR line of a call that an exception ended; writes nothing when even that fails.
void LogCallException(const char* function, const char* what) noexcept;

template <typename Body>
auto RunAtBoundary(const char* function, std::invoke_result_t<Body> failure, Body&& body)
    -> std::invoke_result_t<Body> {
    try {
        return std::forward<Body>(body)();
    } catch (abi::__forced_unwind&) {
        // A cancelled thread unwinds on to its start.
        throw;
    } catch (const std::exception& error) {
        LogCallException(function, error.what());
    } catch (...) {
        LogCallException(function, "unknown exception");
    }
    return failure;
}

// The same for calls without a result.
template <typename Body>
void RunAtBoundary(const char* function, Body&& body) {
    RunAtBoundary(function, false, [&] {
        std::forward<Body>(body)();
        return true;
    });
}
