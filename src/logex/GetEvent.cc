/*
 * Opens or creates the engine's named events, singly through GetEvent or as a list through
 * GetHeldEvents, which fills the handles their owner keeps.
 */
#include "logex/GetEvent.h"

#include "logex/EngineTrace.h"
#include "logex/LogLevels.h"
#include "logex/NamedObjectSecurity.h"
#include "logex/ObjectName.h"
#include "platform/error.h"

namespace KZLOGEX {

std::unique_ptr<platform::NamedEvent> GetEvent(const wchar_t* event_name,
                                               std::wstring_view logger_name) {
    const std::wstring full_name = MakeObjectName(
        logger_name, event_name ? std::wstring_view(event_name) : std::wstring_view());
    // Opening comes first, so an existing event keeps the reset mode and security its creator gave
    // it.
    std::unique_ptr<platform::NamedEvent> event = platform::OpenNamedEvent(full_name);
    if (!event) {
        CNamedObjectSecurity security;
        security.Build();
        event = platform::CreateNamedEvent(full_name, platform::EventReset::kAuto, false,
                                           security.Attributes());
    }
    KZLOGEX_TRACE(kLevelTrace, L"GetEvent: %s, %p", full_name.c_str(),
                  static_cast<void*>(event.get()));
    return event;
}

// Handles are references, so each event goes straight into its owner's pointer. Events obtained
// before a failure stay held, and a repeated call resumes with the missing ones.
int GetHeldEvents(std::initializer_list<HeldEvent> events, std::wstring_view logger_name) {
    for (const HeldEvent& event : events) {
        if (event.handle)
            continue;
        event.handle = GetEvent(event.name, logger_name);
        if (!event.handle) {
            // event.error is itself the format string, with the error code as its argument.
            KZLOGEX_TRACE(kLevelError, event.error, platform::GetLastError());
            return event.result;
        }
    }
    return 0;
}

}  // namespace KZLOGEX
