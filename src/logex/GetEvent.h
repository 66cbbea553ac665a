// The engine's named events: opened when another process made them, otherwise created
// auto-reset and not signalled, with the engine's object security.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include "platform/named_object.h"

namespace KZLOGEX {

// The full name is MakeObjectName(logger name, event name); the logger name alone when no event
// name is given (null or empty). Null when neither opening nor creating works.
std::unique_ptr<platform::NamedEvent> GetEvent(const wchar_t* event_name,
                                               std::wstring_view logger_name);

// One event an object holds, and what a failure to get it traces (with the system error code)
// and returns.
struct HeldEvent {
    std::unique_ptr<platform::NamedEvent>& handle;
    const wchar_t* name;
    const wchar_t* error;
    int result;
};
// Gets every event not yet held, in order; 0, or the result of the first that fails.
int GetHeldEvents(std::initializer_list<HeldEvent> events, std::wstring_view logger_name);

}  // namespace KZLOGEX
