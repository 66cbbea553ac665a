// The export of KzHttpsMgr.dll.
#include <type_traits>

#include "HttpsClient.h"
#include "HttpsOptions.h"
#include "PeerJournal.h"
#include "platform/machine.h"
#include "platform/module.h"

#define KZ_EXPORT extern "C" __attribute__((visibility("default")))

KZ_EXPORT platform::HRESULT KzGetInterface(const platform::GUID* iid, void** object) {
    if (object == nullptr)
        return platform::E_POINTER;
    *object = nullptr;
    if (iid == nullptr)
        return platform::E_INVALIDARG;
    if (*iid == IID_IKzHttpsClient) {
        // The servers file lies beside the library, in the install folder.
        static const int anchor = 0;
        std::wstring folder = platform::DirName(platform::ModulePathOf(&anchor));
        kzpeer::AppendJournalLine(kzhttps::kJournalFile, "KzGetInterface IKzHttpsClient");
        *object = static_cast<IKzHttpsClient*>(new kzhttps::HttpsClient(std::move(folder)));
        return platform::S_OK;
    }
    if (*iid == IID_IKzHttpsOptions) {
        kzpeer::AppendJournalLine(kzhttps::kJournalFile, "KzGetInterface IKzHttpsOptions");
        *object = static_cast<IKzHttpsOptions*>(new kzhttps::HttpsOptions());
        return platform::S_OK;
    }
    kzpeer::AppendJournalLine(kzhttps::kJournalFile, "KzGetInterface refused: unknown interface");
    return platform::E_NOINTERFACE;
}

static_assert(std::is_same_v<decltype(&KzGetInterface), PFN_KzHttpsGetInterface>);
