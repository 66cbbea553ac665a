// Captures the engine trace of the test's process: raises the trace level and records every
// message's text after the "[LEVEL][thread][time]: " header.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logex/EngineTrace.h"

namespace kztest {

// The recorded lines are static and the destructor clears them, so captures must not overlap: the
// end of one would empty and disconnect the other.
class TraceCapture {
  public:
    explicit TraceCapture(int level = 6) {
        // The callback is in place before the level goes up, so messages let through by the new
        // level are recorded. The destructor goes the other way round.
        KZLOGEX::CEngineTrace::Instance()->SetCallback(&Record, nullptr, 0);
        KZLOGEX::SetEngineTraceLevel(level);
    }
    ~TraceCapture() {
        KZLOGEX::SetEngineTraceLevel(0);
        KZLOGEX::CEngineTrace::Instance()->SetCallback(nullptr, nullptr, 0);
        Lines().clear();
    }

    static std::vector<std::wstring> Messages() {
        std::lock_guard<std::mutex> lock(Mutex());
        return Lines();
    }
    static int Count(const std::wstring& message) {
        int count = 0;
        for (const std::wstring& line : Messages())
            count += line == message ? 1 : 0;
        return count;
    }
    static bool Contains(const std::wstring& message) { return Count(message) > 0; }

  private:
    static void Record(int, void*, const wchar_t*, const wchar_t* line) {
        std::wstring text(line);
        std::size_t header_end = text.find(L"]: ");
        std::lock_guard<std::mutex> lock(Mutex());
        // Only the first "]: " ends the header, so a later one stays in the message. A line
        // without it is kept whole.
        Lines().push_back(header_end == std::wstring::npos ? text : text.substr(header_end + 3));
    }
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::wstring>& Lines() {
        static std::vector<std::wstring> lines;
        return lines;
    }
};

}  // namespace kztest
