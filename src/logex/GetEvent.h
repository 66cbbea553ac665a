// The engine's named events: opened when another process made them, otherwise created
// auto-reset and not signalled, with the engine's object security.
#pragma once

#include <memory>
#include <string_view>

#include "platform/named_object.h"

namespace KZLOGEX {

// The full name is MakeObjectName(logger name, event name); the logger name alone when no event
// name is given (null or empty). Null when neither opening nor creating works.
std::unique_ptr<platform::NamedEvent> GetEvent(const wchar_t* event_name,
                                               std::wstring_view logger_name);

}  // namespace KZLOGEX
