// The channel to the client's service through the client's IPC library "KzIpc.dll": finding
// and loading the library, opening the pipe to the service's endpoint, and the pipe holder.
#pragma once

#include "interfaces/KzIpcInterfaces.h"
#include "platform/com_ref.h"
#include "platform/module.h"

// The library already loaded in the process (with one more load count), or else the one beside
// the host executable; null when neither can be had.
platform::ModuleHandle LoadIpcModule();

// Opens the pipe to the service's endpoint "kzqivent". On success *pipe holds one reference for
// the caller. The library stays loaded once a manager was obtained; when it offers none, the
// load count taken here is given back.
bool CreateRtpPipe(IKzIpcPipe** pipe);

namespace IPC {

// Result of the forwarding operations while no pipe is held.
inline constexpr platform::HRESULT kNoPipe = static_cast<platform::HRESULT>(0x80040008u);

// Holds at most one pipe reference; destroying the holder releases it.
class CKzIpcPipe {
  public:
    CKzIpcPipe() = default;
    virtual ~CKzIpcPipe() = default;
    CKzIpcPipe(const CKzIpcPipe&) = delete;
    CKzIpcPipe& operator=(const CKzIpcPipe&) = delete;

    IKzIpcPipe* Get() const { return pipe_.Get(); }
    bool IsEmpty() const { return !pipe_; }
    // Takes over a reference the caller owns, releasing any held before.
    void Attach(IKzIpcPipe* pipe) { pipe_.Attach(pipe); }
    void Release() { pipe_.Reset(); }

    virtual platform::HRESULT RegisterRequestHandler(std::uint32_t messageId,
                                                     IKzIpcRequestHandle* handler);
    virtual platform::HRESULT UnregisterRequestHandler(IKzIpcRequestHandle* handler);

  private:
    platform::ComRef<IKzIpcPipe> pipe_;
};

}  // namespace IPC
