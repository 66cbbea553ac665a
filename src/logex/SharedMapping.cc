/*
 * Gets a shared mapping by trying to open the name, creating it only if that fails for a reason
 * other than a timeout, and then mapping a view. A failed step returns a fresh result with just
 * the step and its error, so a mapping already obtained is let go.
 */
#include "logex/SharedMapping.h"

#include "logex/NamedObjectSecurity.h"

namespace KZLOGEX {
namespace {

SharedMapping Failed(SharedMapping::Failure failure) {
    SharedMapping result;
    result.failure = failure;
    // Read while the caller's own result still exists, so that closing its mapping cannot change
    // the error first.
    result.error = platform::GetLastError();
    return result;
}

}  // namespace

SharedMapping OpenOrCreateSharedMapping(const std::wstring& name, std::size_t size,
                                        bool creation_failed_before,
                                        const platform::MappingInitialiser& initialise) {
    SharedMapping result;
    result.mapping = platform::OpenNamedMapping(name);
    if (!result.mapping) {
        if (platform::GetLastError() == platform::kErrorTimeout)
            return Failed(SharedMapping::Failure::kBusy);
        if (creation_failed_before)
            return Failed(SharedMapping::Failure::kOpen);
        CNamedObjectSecurity security;
        security.Build();
        result.mapping =
            platform::CreateNamedMapping(name, size, security.Attributes(), initialise);
        if (!result.mapping) {
            return Failed(platform::GetLastError() == platform::kErrorTimeout
                              ? SharedMapping::Failure::kBusy
                              : SharedMapping::Failure::kCreate);
        }
        // Another process can create the name between the open and this call, and then the mapping
        // is not counted as created here.
        result.created = !result.mapping->AlreadyExisted();
    }
    result.view = result.mapping->MapView();
    if (!result.view)
        return Failed(SharedMapping::Failure::kMapView);
    return result;
}

}  // namespace KZLOGEX
