#include "plugin/Plugin.h"

#include <new>

#include "modlog/VtLog.h"
#include "plugin/CallBoundary.h"

platform::HRESULT KZ_STDCALL CSPAPlugin::QueryInterface(const platform::GUID& iid, void** object) {
    return platform::QueryInterfaceOf(static_cast<IKzPlugin*>(this), IID_IKzPlugin, iid, object);
}

platform::HRESULT KZ_STDCALL CSPAPlugin::Start(IKzPluginHost* host) {
    // A start-up that an exception ends has failed like a failed SPAInit.
    return RunAtBoundary("CSPAPlugin::Start", 1, [&] { return StartUp(host); });
}

platform::HRESULT CSPAPlugin::StartUp(IKzPluginHost* host) {
    constexpr const char* kFunction = "CSPAPlugin::Start";
    MYLOG(kMyLogTrace, kFunction, "spa plugin start.");
    if (host == nullptr) {
        return E_POINTER;
    }
    void* component = nullptr;
    platform::HRESULT hr = host->CreateComponent(&CLSID_KzReport, &component);
    // A repeated Start gives back the component of the earlier one.
    pSpaReport.Attach(static_cast<IKzReport*>(component));
    if (hr != 0) {
        MYLOG(kMyLogError, kFunction, "create report fail");
        return hr;
    }
    hr = host->RegisterPolicy(kSpaPolicy, this);
    if (hr != 0) {
        MYLOG(kMyLogError, kFunction, "spa register policy[%d] fail.", kSpaPolicy);
        return hr;
    }
    IKzReport* report = pSpaReport.Get();
    if (report != nullptr) {
        report->AddRef();
    }
    if (!controller_.SPAInit(report)) {
        MYLOG(kMyLogError, kFunction, "spa init fail");
        return 1;
    }
    policy_.SetController(&controller_);
    return 0;
}

platform::HRESULT KZ_STDCALL CSPAPlugin::Stop(IKzPluginHost* host) {
    return RunAtBoundary("CSPAPlugin::Stop", 0, [&] {
        pSpaReport.Reset();
        controller_.ReleaseIpc();
        if (host != nullptr) {
            host->UnregisterPolicy(kSpaPolicy, this);
        }
        return 0;
    });
}

platform::HRESULT KZ_STDCALL CSPAPlugin::OnCallback(std::int32_t policy, const char* text,
                                                    std::int32_t length) {
    constexpr const char* kFunction = "CSPAPlugin::OnCallback";
    return RunAtBoundary(kFunction, 0, [&] {
        MYLOG(kMyLogTrace, kFunction, "CSPAPlugin OnCallback Start");
        if (policy != kSpaPolicy) {
            MYLOG(kMyLogError, kFunction, "spa plugin receive wrong policy[%d]", policy);
            return 0;
        }
        // A negative length cannot describe a document; it is treated like an empty one.
        if (text != nullptr && length > 0) {
            policy_.OnRefreshConfig(kSpaPolicy, text, length);
        }
        return 0;
    });
}

platform::HRESULT KZ_STDCALL KzGetInterface(const platform::GUID* iid, void** object) {
    // Checked before object, so a null or foreign iid gives E_NOINTERFACE even when object is null
    // as well.
    if (iid == nullptr || !(*iid == IID_IKzPlugin)) {
        return E_NOINTERFACE;
    }
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    *object = nullptr;
    CSPAPlugin* plugin = nullptr;
    try {
        plugin = new CSPAPlugin();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The object's own reference around QueryInterface destroys it should that refuse.
    plugin->AddRef();
    platform::HRESULT hr = plugin->QueryInterface(*iid, object);
    // On success the count has gone from 0 to 1 by AddRef and to 2 by QueryInterface; this leaves
    // 1, which belongs to the caller.
    plugin->Release();
    return hr;
}
