// The configuration centre: the process-wide object that keeps a reference on the common
// configuration for as long as the process runs, and loads the client's store library
// "VtBasepstore.dll" from the install folder.
#pragma once

#include <cstdint>

#include "env/QivSingleton.h"
#include "interfaces/QivPstore.h"
#include "platform/module.h"
#include "platform/sync.h"

class CConfigCenter {
  public:
    // Takes a common-configuration reference and loads the store.
    CConfigCenter();
    // Unloads the store library (its instance is not released) and gives the reference back.
    virtual ~CConfigCenter();
    CConfigCenter(const CConfigCenter&) = delete;
    CConfigCenter& operator=(const CConfigCenter&) = delete;

    // The store library's instance; null when there is no store.
    void* StoreInstance() const { return storeInstance_; }

  private:
    bool LoadStore();

    void* storeInstance_ = nullptr;
    platform::ModuleHandle storeModule_ = nullptr;
    platform::CriticalSection storeLock_;
    // Set only when the centre's acquire succeeded, so that the destructor never gives back a
    // reference the centre does not hold.
    bool holdsReference_ = false;
};
