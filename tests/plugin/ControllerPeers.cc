// Built into every test target that kz_use_controller_peers gives the built peers' files to.
#include "PluginTestSupport.h"

namespace kztest {

void InstallFolderTest::InstallControllerPeers(const std::string& sdk) {
    InstallSdk(sdk);
    Install("KzCommon.dll", KZ_COMMON_LIBRARY_PEER);
    Install("plugins/VtQivutils.dll", KZ_QIVUTILS_PEER);
    Install("plugins/DataProtection/VtVHD.dll", KZ_VTVHD_PEER);
}

}  // namespace kztest
