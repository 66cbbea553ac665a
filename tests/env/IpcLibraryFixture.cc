// Stand-ins for KzIpc.dll that fail the way a broken installation does, built once per mode:
//   KZ_IPC_NO_MANAGER      no GetKzIpcManager export at all
//   KZ_IPC_NULL_MANAGER    GetKzIpcManager returns null
//   KZ_IPC_REFUSING_PIPE   a manager whose OpenPipe refuses; it records what it was asked
//   KZ_IPC_REFUSING_REGISTRATION  a pipe that opens but refuses every request handler
#include <cstdint>
#include <cwchar>

#include "interfaces/KzIpcInterfaces.h"
#include "platform/abi.h"

#define FIXTURE_EXPORT extern "C" KZ_EXPORT

#if defined(KZ_IPC_NULL_MANAGER)

FIXTURE_EXPORT IKzIpcManager* GetKzIpcManager() {
    return nullptr;
}

#elif defined(KZ_IPC_REFUSING_PIPE) || defined(KZ_IPC_REFUSING_REGISTRATION)

namespace {

struct OpenPipeRecord {
    int references = 0;
    int pipeReferences = 0;
    int registerCalls = 0;
    int openCalls = 0;
    bool endpointMatched = false;
    std::uint32_t params[4] = {};
};
OpenPipeRecord g_record;

class RefusingPipe final : public KzIpcPipeUnusedSlots {
  public:
    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID&, void**) override {
        return E_NOINTERFACE;
    }
    platform::RefCount KZ_STDCALL AddRef() override {
        return static_cast<std::uint32_t>(++g_record.pipeReferences);
    }
    platform::RefCount KZ_STDCALL Release() override {
        return static_cast<std::uint32_t>(--g_record.pipeReferences);
    }
    platform::HRESULT KZ_STDCALL RegisterRequestHandler(std::uint32_t,
                                                        IKzIpcRequestHandle*) override {
        ++g_record.registerCalls;
        return E_FAIL;
    }
    platform::HRESULT KZ_STDCALL UnregisterRequestHandler(IKzIpcRequestHandle*) override {
        return S_FALSE;
    }
};
#if defined(KZ_IPC_REFUSING_REGISTRATION)
RefusingPipe g_pipe;
#endif

class RefusingManager final : public IKzIpcManager {
  public:
    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID&, void**) override {
        return E_NOINTERFACE;
    }
    platform::RefCount KZ_STDCALL AddRef() override {
        return static_cast<platform::RefCount>(++g_record.references);
    }
    platform::RefCount KZ_STDCALL Release() override {
        return static_cast<platform::RefCount>(--g_record.references);
    }
    platform::HRESULT KZ_STDCALL OpenPipe(const wchar_t* endpoint, const KzIpcPipeParams* params,
                                          IKzIpcPipe** pipe) override {
        ++g_record.openCalls;
        g_record.endpointMatched = std::wcscmp(endpoint, L"kzqivent") == 0;
        for (int i = 0; i < 4; ++i) {
            g_record.params[i] = params->words[i];
        }
#if defined(KZ_IPC_REFUSING_REGISTRATION)
        g_pipe.AddRef();
        *pipe = &g_pipe;
        return S_OK;
#else
        *pipe = nullptr;
        return E_FAIL;
#endif
    }
};
RefusingManager g_manager;

}  // namespace

FIXTURE_EXPORT IKzIpcManager* GetKzIpcManager() {
    return &g_manager;
}

// References the manager holds beyond its own, OpenPipe calls, endpoint check and parameters.
FIXTURE_EXPORT int FixtureManagerReferences() {
    return g_record.references;
}
FIXTURE_EXPORT int FixtureOpenCalls() {
    return g_record.openCalls;
}
FIXTURE_EXPORT bool FixtureEndpointMatched() {
    return g_record.endpointMatched;
}
FIXTURE_EXPORT std::uint32_t FixturePipeParam(int index) {
    return g_record.params[index];
}
// References to the pipe handed out, and its registration attempts.
FIXTURE_EXPORT int FixturePipeReferences() {
    return g_record.pipeReferences;
}
FIXTURE_EXPORT int FixtureRegisterCalls() {
    return g_record.registerCalls;
}

#endif

// Present in every mode, so that the fixture can be told apart from the real library.
FIXTURE_EXPORT int KzIpcFixture() {
    return 1;
}
