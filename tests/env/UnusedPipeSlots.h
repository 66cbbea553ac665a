// A base for test pipes: the slots of the client's pipe that the plug-in never calls.
#pragma once

#include "env/KzIpcInterfaces.h"

namespace kztest {

// Answers twelve slots with E_NOTIMPL, so a test pipe derived from it implements just the members
// its test is about. A stray call to one of these slots returns a failure code the caller can see.
// The override keyword makes the build fail if a slot's name or signature departs from IKzIpcPipe.
class UnusedPipeSlots : public IKzIpcPipe {
  public:
    platform::HRESULT Unused3() override { return platform::E_NOTIMPL; }
    platform::HRESULT Unused4() override { return platform::E_NOTIMPL; }
    platform::HRESULT Unused5() override { return platform::E_NOTIMPL; }
    platform::HRESULT Unused6() override { return platform::E_NOTIMPL; }
    platform::HRESULT Unused7() override { return platform::E_NOTIMPL; }
    platform::HRESULT Unused8() override { return platform::E_NOTIMPL; }
    platform::HRESULT Unused9() override { return platform::E_NOTIMPL; }
    platform::HRESULT Unused10() override { return platform::E_NOTIMPL; }
    platform::HRESULT Unused11() override { return platform::E_NOTIMPL; }
    platform::HRESULT Unused12() override { return platform::E_NOTIMPL; }
    platform::HRESULT Unused13() override { return platform::E_NOTIMPL; }
    platform::HRESULT Unused14() override { return platform::E_NOTIMPL; }
};

}  // namespace kztest
