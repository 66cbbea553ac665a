// Named kernel objects shared between processes: events and file mappings, with the Win32
// meaning the log engine relies on.
//
// - An object lives exactly while some process holds a handle (or a view) of it. Creating an
//   object that no process holds gives a fresh one (a zero-filled mapping, an event in its
//   initial state), even when an earlier object of that name left traces behind, and whichever
//   account made the earlier one.
// - Create opens the object when it exists already and then reports AlreadyExisted(), with the
//   last error kErrorAlreadyExists (its size or reset mode are those of the existing object).
// - OpenExisting never creates; it fails with kErrorFileNotFound when no process holds the object.
// - Names are case-sensitive and may hold any character ("Global\X" included).
// - A create call that makes the object gives it exactly the security asked for
//   (object_security.h); null security leaves it to its creator's account.
// - A create or open may wait a moment for another process that is creating or opening the same
//   object, never longer: kErrorTimeout when that process does not finish (it is frozen).
//
// On Windows the objects are the system's own, and so is what the system does with their names:
// - Events and mappings share one namespace: a name in use for one kind fails for the other.
// - "Global\" and "Local\" at the front choose the system's namespace; any other backslash is
//   refused by the system (kErrorPathNotFound). Making a "Global\" mapping needs
//   SeCreateGlobalPrivilege in a process outside session 0 (kErrorAccessDenied without it, while
//   opening one that exists does not); wine grants it to every process.
// - Under a machine root of its own (KZ_ROOT set) the system's name carries a mark of the root,
//   so that each root has objects of its own; under the default root it is the name as given.
// - A mapping's maker holds a gate (a mutex named after the mapping) until its bytes are
//   initialised, and openers take it briefly; a mark (an event named after it) made once the
//   bytes are whole lives as long as the mapping. A mapping without that mark is one whose
//   maker died while it initialised, or one made by a program outside this layer: a create call
//   initialises it afresh (AlreadyExisted() is false), an open call fails with
//   kErrorFileNotFound.
//
// Every failure returns null and sets the last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/object_security.h"

namespace platform {

class MappedView {
  public:
    virtual ~MappedView() = default;
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // True once the object's storage was cut short under the view by someone outside (POSIX: a
    // process that may write the object's file truncated it; never on Windows, where the
    // storage is the page file's and cannot be cut short). The view then shows zero bytes of
    // its own instead of faulting, the operation that touched it must fail, and the view no
    // longer keeps the object alive; its memory stays valid until the view is destroyed.
    virtual bool Vanished() const = 0;

  protected:
    MappedView(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  private:
    std::uint8_t* data_;
    std::size_t size_;
};

class NamedMapping {
  public:
    virtual ~NamedMapping() = default;
    virtual bool AlreadyExisted() const = 0;
    // Maps the whole object read-write. The view keeps the object alive until it is destroyed,
    // even when the mapping handle is closed first.
    virtual std::unique_ptr<MappedView> MapView() = 0;
};

// Fills a mapping that a create call makes, before any other process can open it: bytes holds
// size zero bytes, and what it writes is what every opener finds.
using MappingInitialiser = std::function<void(std::uint8_t* bytes, std::size_t size)>;

// Creates a mapping of size bytes (zero-filled, then given to initialise) or opens the existing
// one.
std::unique_ptr<NamedMapping> CreateNamedMapping(const std::wstring& name, std::size_t size,
                                                 const ObjectSecurity* security,
                                                 const MappingInitialiser& initialise = {});
std::unique_ptr<NamedMapping> OpenNamedMapping(const std::wstring& name);

enum class EventReset { kAuto, kManual };

class NamedEvent {
  public:
    virtual ~NamedEvent() = default;
    virtual bool AlreadyExisted() const = 0;
    // Signals the event. An auto-reset event then releases exactly one wait; setting an event
    // that is signalled already changes nothing. On POSIX it costs no system call when nobody is
    // asleep in a wait for it; on Windows it is one system call.
    virtual bool Set() = 0;
    virtual bool Reset() = 0;
};

std::unique_ptr<NamedEvent> CreateNamedEvent(const std::wstring& name, EventReset reset,
                                             bool initially_set, const ObjectSecurity* security);
std::unique_ptr<NamedEvent> OpenNamedEvent(const std::wstring& name);
// An event without a name: only this process's handle reaches it (a stop signal between two
// threads). It waits together with named events; AlreadyExisted() is false.
std::unique_ptr<NamedEvent> CreateUnnamedEvent(EventReset reset, bool initially_set);

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr std::uint32_t kWaitTimeout = 0x102u;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
inline constexpr std::size_t kMaxWaitEvents = 64;

// Waits until one of the events is signalled and returns the lowest index among the signalled
// ones (taking that event's signal if it is auto-reset), kWaitTimeout when timeout_ms passed
// first, kWaitFailed on error. Sleeps in the kernel; never polls in a loop. A signal that this
// wait does not take stays for the other waiters of its event: none is lost. At most
// kMaxWaitEvents events.
std::uint32_t WaitForAnyEvent(const std::vector<NamedEvent*>& events, std::uint32_t timeout_ms);
inline std::uint32_t WaitForEvent(NamedEvent& event, std::uint32_t timeout_ms) {
    return WaitForAnyEvent({&event}, timeout_ms);
}

}  // namespace platform
