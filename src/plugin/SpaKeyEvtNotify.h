// Signals the key-changed event of the tunnel process. Stateless; any thread may call it.
#pragma once

class CSpaKeyEvtNotify {
  public:
    // True when the event was opened and set. Otherwise logs whether the event exists at all
    // (an event the caller may not set counts as not existing) and returns false.
    bool NotifyPolRlvSetEvt();
};
