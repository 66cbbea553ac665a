// Where the calling thread's last error code lives, which each side of the layer decides;
// error.cc keeps the failing call and path beside it.
#pragma once

#include "platform/error.h"

namespace platform::error_code_store {

ErrorCode Load();
void Store(ErrorCode code);

}  // namespace platform::error_code_store
