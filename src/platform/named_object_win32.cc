// Named objects on Win32: the system's own events and page-file-backed file mappings. The system
// keeps them alive while a handle or a view holds them. Under the default machine root an object
// has the caller's name as it is; under a root of its own (KZ_ROOT: a test, the demo) the name
// carries a mark of the root after it, so that each root has objects of its own, as the run
// folder gives them on POSIX.
//
// A mapping's creation is made whole by two helper objects named after it: its gate, a mutex
// that a creator holds from before it creates the mapping until its bytes are initialised and
// that an opener takes for a moment before it opens (at most kGateWaitMs, then kErrorTimeout:
// the holder is frozen), and its ready mark, a manual-reset event that the maker creates once the
// bytes are initialised and that every handle and view holds with the mapping. A mapping
// without its ready mark had a maker that died before it finished (a mutex abandoned in the gate
// says no more than that some holder died, not which step it was in): a creator initialises it
// afresh, as if it had made it, and an opener takes it for missing.
#include "platform/named_object.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <optional>

#include "platform/error.h"
#include "platform/machine.h"
#include "platform/test_hooks.h"
#include "platform/win32/errors.h"
#include "platform/win32/mapped_views.h"
#include "platform/win32/object_security.h"
#include "platform/win32/owned_handle.h"
#include "platform/win32/root_mark.h"

namespace platform {
namespace {

using win32::OwnedHandle;

constexpr DWORD kGateWaitMs = 200;
constexpr const wchar_t* kGateSuffix = L"~gate";
constexpr const wchar_t* kReadySuffix = L"~ready";

// The system's name of an object: marked with its machine root.
std::wstring SystemName(const std::wstring& name) {
    return win32::WithRootMark(name);
}

std::function<void(const std::wstring&)>& CreatedHook() {
    static std::function<void(const std::wstring&)> hook;
    return hook;
}

void RunCreatedHook(const std::wstring& name) {
    if (CreatedHook())
        CreatedHook()(name);
}

// ---- the registry of views, for the lock words in them ----

struct RegisteredView {
    std::wstring mapping;
    std::size_t size;
};

struct ViewRegistry {
    std::mutex lock;
    std::map<const std::uint8_t*, RegisteredView> views;
};

ViewRegistry& Views() {
    static ViewRegistry registry;
    return registry;
}

// ---- sections ----

// The exact size of a section, which a view shows rounded up to whole pages.
std::optional<std::size_t> SectionSize(HANDLE section) {
    struct SectionBasicInformation {
        PVOID base;
        ULONG attributes;
        LARGE_INTEGER size;
    };
    using QuerySection = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    static const QuerySection query = [] {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        FARPROC found = ntdll != nullptr ? ::GetProcAddress(ntdll, "NtQuerySection") : nullptr;
        return reinterpret_cast<QuerySection>(reinterpret_cast<void (*)()>(found));
    }();
    SectionBasicInformation info{};
    if (query == nullptr || query(section, 0, &info, sizeof info, nullptr) < 0)
        return std::nullopt;
    return static_cast<std::size_t>(info.size.QuadPart);
}

class Win32View final : public MappedView {
  public:
    Win32View(std::uint8_t* bytes, std::size_t size, const std::wstring& name, OwnedHandle section,
              OwnedHandle ready)
        : MappedView(bytes, size), section_(std::move(section)), ready_(std::move(ready)) {
        std::lock_guard<std::mutex> guard(Views().lock);
        Views().views[bytes] = {name, size};
    }
    ~Win32View() override {
        {
            std::lock_guard<std::mutex> guard(Views().lock);
            Views().views.erase(data());
        }
        ::UnmapViewOfFile(data());
    }
    // A page-file-backed section cannot be cut short under its views.
    bool Vanished() const override { return false; }

  private:
    // A view alone keeps the section's memory but not its name, which goes with the last handle:
    // the view holds a handle of its own. Both go after the view is unmapped: while any view
    // lives, so do the name and the mapping's mark.
    OwnedHandle section_;
    OwnedHandle ready_;
};

class Win32Mapping final : public NamedMapping {
  public:
    Win32Mapping(std::wstring name, OwnedHandle section, OwnedHandle ready, bool existed)
        : name_(std::move(name)),
          section_(std::move(section)),
          ready_(std::move(ready)),
          existed_(existed) {}
    bool AlreadyExisted() const override { return existed_; }
    std::unique_ptr<MappedView> MapView() override {
        const std::optional<std::size_t> size = SectionSize(section_.get());
        if (!size) {
            SetLastError(kErrorInvalidParameter, "NtQuerySection", name_);
            return nullptr;
        }
        OwnedHandle section = win32::DuplicateOwned(section_.get());
        OwnedHandle ready = win32::DuplicateOwned(ready_.get());
        if (!section || !ready) {
            win32::RecordLastError("DuplicateHandle", name_);
            return nullptr;
        }
        void* bytes = ::MapViewOfFile(section_.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (bytes == nullptr) {
            win32::RecordLastError("MapViewOfFile", name_);
            return nullptr;
        }
        return std::make_unique<Win32View>(static_cast<std::uint8_t*>(bytes), *size, name_,
                                           std::move(section), std::move(ready));
    }

  private:
    std::wstring name_;
    OwnedHandle section_;
    OwnedHandle ready_;
    bool existed_;
};

// The gate of a mapping, held by this thread until it is released or destroyed.
class Gate {
  public:
    explicit Gate(OwnedHandle mutex) : mutex_(std::move(mutex)) {}
    Gate(Gate&&) = default;
    ~Gate() { Release(); }
    // False for the gate of a mapping that nobody was creating.
    bool held() const { return mutex_ != nullptr; }
    void Release() {
        if (mutex_)
            ::ReleaseMutex(mutex_.get());
        mutex_.reset();
    }

  private:
    OwnedHandle mutex_;
};

// Takes the gate of the mapping name: a creator makes it when missing, an opener finds none when
// nobody is creating the mapping. Empty, with the last error, when it cannot be had.
std::optional<Gate> TakeGate(const std::wstring& name, bool may_create,
                             SECURITY_ATTRIBUTES* attributes) {
    const std::wstring gate_name = name + kGateSuffix;
    OwnedHandle mutex(
        may_create ? ::CreateMutexW(attributes, FALSE, gate_name.c_str())
                   : ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, gate_name.c_str()));
    if (!mutex) {
        if (!may_create && ::GetLastError() == ERROR_FILE_NOT_FOUND)
            return Gate(nullptr);
        win32::RecordLastError(may_create ? "CreateMutexW" : "OpenMutexW", gate_name);
        return std::nullopt;
    }
    switch (::WaitForSingleObject(mutex.get(), kGateWaitMs)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:  // a holder died; the ready mark tells whether its mapping was whole
            return Gate(std::move(mutex));
        case WAIT_TIMEOUT:
            SetLastError(kErrorTimeout, "WaitForSingleObject", gate_name);
            return std::nullopt;
        default:
            win32::RecordLastError("WaitForSingleObject", gate_name);
            return std::nullopt;
    }
}

// Zero-fills the section (when it held a dead maker's bytes) and lets the caller initialise it.
bool Initialise(HANDLE section, const std::wstring& name, bool clear,
                const MappingInitialiser& initialise) {
    if (!clear && !initialise)
        return true;
    const std::optional<std::size_t> size = SectionSize(section);
    if (!size) {
        SetLastError(kErrorInvalidParameter, "NtQuerySection", name);
        return false;
    }
    void* bytes = ::MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (bytes == nullptr) {
        win32::RecordLastError("MapViewOfFile", name);
        return false;
    }
    if (clear)
        std::memset(bytes, 0, *size);
    if (initialise)
        initialise(static_cast<std::uint8_t*>(bytes), *size);
    ::UnmapViewOfFile(bytes);
    return true;
}

// ---- events ----

class Win32Event final : public NamedEvent {
  public:
    Win32Event(OwnedHandle event, std::wstring name, bool existed)
        : event_(std::move(event)), name_(std::move(name)), existed_(existed) {}
    bool AlreadyExisted() const override { return existed_; }
    bool Set() override { return Record(::SetEvent(event_.get()), "SetEvent"); }
    bool Reset() override { return Record(::ResetEvent(event_.get()), "ResetEvent"); }
    HANDLE handle() const { return event_.get(); }

  private:
    bool Record(BOOL done, const char* call) {
        if (!done)
            win32::RecordLastError(call, name_);
        return done != FALSE;
    }

    OwnedHandle event_;
    std::wstring name_;
    bool existed_;
};

// The event that a call gave, and whether it existed before the call.
std::unique_ptr<NamedEvent> MadeEvent(HANDLE event, bool existed, const std::wstring& name,
                                      const char* call) {
    if (event == nullptr) {
        win32::RecordLastError(call, name);
        return nullptr;
    }
    auto made = std::make_unique<Win32Event>(OwnedHandle(event), name, existed);
    SetLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
    return made;
}

}  // namespace

namespace win32 {

std::optional<ViewAddress> FindView(const void* address) {
    MEMORY_BASIC_INFORMATION region;
    if (::VirtualQuery(address, &region, sizeof region) == 0 || region.Type != MEM_MAPPED)
        return std::nullopt;
    const auto* base = static_cast<const std::uint8_t*>(region.AllocationBase);
    const auto offset = static_cast<std::size_t>(static_cast<const std::uint8_t*>(address) - base);
    std::lock_guard<std::mutex> guard(Views().lock);
    auto found = Views().views.find(base);
    if (found == Views().views.end() || offset >= found->second.size)
        return std::nullopt;
    return ViewAddress{found->second.mapping, offset};
}

}  // namespace win32

void SetNamedObjectCreatedHook(std::function<void(const std::wstring& name)> hook) {
    CreatedHook() = std::move(hook);
}

// Windows waits on several objects in one way only.
void ForceMultiEventWaitFallback(bool) {}

std::unique_ptr<NamedMapping> CreateNamedMapping(const std::wstring& caller_name, std::size_t size,
                                                 const ObjectSecurity* security,
                                                 const MappingInitialiser& initialise) {
    const std::wstring name = SystemName(caller_name);
    if (size == 0) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    win32::SecurityAttributes attributes(security);
    std::optional<Gate> gate = TakeGate(name, true, attributes.get());
    if (!gate)
        return nullptr;
    const auto wide_size = static_cast<std::uint64_t>(size);
    OwnedHandle section(::CreateFileMappingW(INVALID_HANDLE_VALUE, attributes.get(), PAGE_READWRITE,
                                             static_cast<DWORD>(wide_size >> 32),
                                             static_cast<DWORD>(wide_size), name.c_str()));
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (!section) {
        win32::RecordLastError("CreateFileMappingW", name);
        return nullptr;
    }
    const std::wstring ready_name = name + kReadySuffix;
    OwnedHandle ready;
    if (existed)
        ready.reset(::OpenEventW(SYNCHRONIZE, FALSE, ready_name.c_str()));
    const bool fresh = !ready;
    if (fresh) {
        if (!Initialise(section.get(), name, existed, initialise))
            return nullptr;
        ready.reset(::CreateEventW(attributes.get(), TRUE, TRUE, ready_name.c_str()));
        if (!ready) {
            win32::RecordLastError("CreateEventW", ready_name);
            return nullptr;
        }
    }
    gate->Release();
    if (fresh)
        RunCreatedHook(caller_name);
    auto mapping =
        std::make_unique<Win32Mapping>(name, std::move(section), std::move(ready), !fresh);
    SetLastError(fresh ? kErrorSuccess : kErrorAlreadyExists);
    return mapping;
}

std::unique_ptr<NamedMapping> OpenNamedMapping(const std::wstring& caller_name) {
    const std::wstring name = SystemName(caller_name);
    // An opener that found no gate may meet a maker that came after it and is initialising the
    // mapping: it then looks once more, through the gate that the maker holds.
    for (bool again = false;; again = true) {
        std::optional<Gate> gate = TakeGate(name, false, nullptr);
        if (!gate)
            return nullptr;
        OwnedHandle section(::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()));
        if (!section) {
            win32::RecordLastError("OpenFileMappingW", name);
            return nullptr;
        }
        OwnedHandle ready(::OpenEventW(SYNCHRONIZE, FALSE, (name + kReadySuffix).c_str()));
        if (ready)
            return std::make_unique<Win32Mapping>(name, std::move(section), std::move(ready), true);
        if (gate->held() || again) {
            // Its maker died before the bytes were whole: only that dead process held it.
            SetLastError(kErrorFileNotFound, "OpenFileMappingW", name);
            return nullptr;
        }
    }
}

std::unique_ptr<NamedEvent> CreateNamedEvent(const std::wstring& caller_name, EventReset reset,
                                             bool initially_set, const ObjectSecurity* security) {
    const std::wstring name = SystemName(caller_name);
    win32::SecurityAttributes attributes(security);
    HANDLE event = ::CreateEventW(attributes.get(), reset == EventReset::kManual,
                                  initially_set ? TRUE : FALSE, name.c_str());
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    std::unique_ptr<NamedEvent> made = MadeEvent(event, existed, name, "CreateEventW");
    if (made && !made->AlreadyExisted()) {
        RunCreatedHook(caller_name);
        SetLastError(kErrorSuccess);
    }
    return made;
}

std::unique_ptr<NamedEvent> OpenNamedEvent(const std::wstring& caller_name) {
    const std::wstring name = SystemName(caller_name);
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
    return MadeEvent(event, true, name, "OpenEventW");
}

std::unique_ptr<NamedEvent> CreateUnnamedEvent(EventReset reset, bool initially_set) {
    HANDLE event = ::CreateEventW(nullptr, reset == EventReset::kManual,
                                  initially_set ? TRUE : FALSE, nullptr);
    return MadeEvent(event, false, L"", "CreateEventW");
}

std::uint32_t WaitForAnyEvent(const std::vector<NamedEvent*>& events, std::uint32_t timeout_ms) {
    HANDLE handles[kMaxWaitEvents];
    if (events.empty() || events.size() > kMaxWaitEvents) {
        SetLastError(kErrorInvalidParameter);
        return kWaitFailed;
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto* event = dynamic_cast<Win32Event*>(events[i]);
        if (event == nullptr) {
            SetLastError(kErrorInvalidParameter);
            return kWaitFailed;
        }
        handles[i] = event->handle();
    }
    const DWORD count = static_cast<DWORD>(events.size());
    const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
    if (result < WAIT_OBJECT_0 + count)
        return result - WAIT_OBJECT_0;
    if (result == WAIT_TIMEOUT)
        return kWaitTimeout;
    win32::RecordLastError("WaitForMultipleObjects");
    return kWaitFailed;
}

}  // namespace platform
