// A stand-in for KzCommon.dll whose KzGetMidA fills the whole buffer, leaving no room for a
// terminator, and reports failure. It has no other export.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "interfaces/KzCommonInterfaces.h"
#include "platform/abi.h"

extern "C" KZ_EXPORT std::int32_t KzGetMidA(char* buffer, std::uint32_t size) {
    std::memset(buffer, 'M', size);
    return -1;
}

static_assert(std::is_same_v<decltype(&KzGetMidA), PFN_KzGetMidA>);
