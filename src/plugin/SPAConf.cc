#include "plugin/SPAConf.h"

#include "plugin/CallBoundary.h"
#include "plugin/KzSPAImp.h"

platform::HRESULT CSPAConf::OnRefreshSet(const std::string& name, const std::string&,
                                         const std::string&, std::int32_t,
                                         const std::string& details) {
    return RunAtBoundary("CSPAConf::OnRefreshSet", E_FAIL, [&] {
        if (name.empty())
            return E_INVALIDARG;
        if (details.empty())
            return S_OK;
        CKzSPAImp* controller = controller_.load();
        if (controller == nullptr)
            return E_FAIL;
        return controller->OnRefreshConfig(details) ? S_OK : E_FAIL;
    });
}
