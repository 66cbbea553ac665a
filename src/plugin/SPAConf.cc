#include "plugin/SPAConf.h"

platform::HRESULT CSPAConf::OnRefreshSet(const std::string& name, const std::string&,
                                         const std::string&, std::int32_t,
                                         const std::string& details) {
    if (name.empty())
        return platform::E_INVALIDARG;
    if (details.empty())
        return platform::S_OK;
    CKzSPAImp* controller = controller_.load();
    if (controller == nullptr)
        return platform::E_FAIL;
    return ApplyPolicyDetails(*controller, details) ? platform::S_OK : platform::E_FAIL;
}

bool CSPAConf::ApplyPolicyDetails(CKzSPAImp&, const std::string&) {
    return false;
}
