// The export of KzHttpsMgr.dll.
#include <type_traits>

#include "HttpsClient.h"
#include "HttpsOptions.h"
#include "PeerJournal.h"
#include "platform/abi.h"
#include "platform/machine.h"
#include "platform/module.h"

// Hands out a new object per call. Its constructor already counts one reference, which passes to
// the caller, so there is no AddRef here. Past the first check, a refusal leaves *object null.
extern "C" KZ_EXPORT platform::HRESULT KZ_STDCALL KzGetInterface(const platform::GUID* iid,
                                                                 void** object) {
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (iid == nullptr)
        return E_INVALIDARG;
    if (*iid == IID_IKzHttpsClient) {
        // The servers file lies beside the library, in the install folder.
        static const int anchor = 0;
        // The anchor's address lies inside this library, so the path found is the library's and
        // not the host program's.
        std::wstring folder = platform::DirName(platform::ModulePathOf(&anchor));
        kzpeer::AppendJournalLine(kzhttps::kJournalFile, "KzGetInterface IKzHttpsClient");
        *object = static_cast<IKzHttpsClient*>(new kzhttps::HttpsClient(std::move(folder)));
        return S_OK;
    }
    if (*iid == IID_IKzHttpsOptions) {
        kzpeer::AppendJournalLine(kzhttps::kJournalFile, "KzGetInterface IKzHttpsOptions");
        *object = static_cast<IKzHttpsOptions*>(new kzhttps::HttpsOptions());
        return S_OK;
    }
    kzpeer::AppendJournalLine(kzhttps::kJournalFile, "KzGetInterface refused: unknown interface");
    return E_NOINTERFACE;
}

// Stops the build when the export's signature drifts from the function type declared for it.
static_assert(std::is_same_v<decltype(&KzGetInterface), PFN_KzHttpsGetInterface>);
