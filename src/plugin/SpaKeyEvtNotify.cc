/*
 * Makes one attempt to open and set the named event; waiting and retrying are left to the caller.
 */
#include "plugin/SpaKeyEvtNotify.h"

#include "interfaces/KeyChangedEvent.h"
#include "modlog/VtLog.h"
#include "platform/named_object.h"

bool CSpaKeyEvtNotify::NotifyPolRlvSetEvt() {
    {
        std::unique_ptr<platform::NamedEvent> event =
            platform::OpenNamedEvent(kKeyChangedEventName);
        if (event != nullptr && event->Set()) {
            return true;
        }
    }
    // Opened afresh just for the log: 1 means that the event can be opened now, so either setting
    // it failed or it appeared after the first attempt.
    const bool exists = platform::OpenNamedEvent(kKeyChangedEventName) != nullptr;
    MYLOG(kMyLogError, "CSpaKeyEvtNotify::NotifyPolRlvSetEvt",
          "Notify spa key SetEvt failed , exist? %d", exists ? 1 : 0);
    return false;
}
