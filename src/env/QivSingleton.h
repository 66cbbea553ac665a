// Process-wide singletons of namespace KzQivUtils: created by the first Instance() call, safe for
// concurrent first calls, destroyed when the process ends (or when the module that holds them is
// unloaded). They follow the one state-word rule of the client's singletons, which the log
// engine's template already carries out.
#pragma once

#include "logex/Singleton.h"

namespace KzQivUtils {

template <typename T>
using CSingleton = KzLogUtils::CSingleton<T>;

}  // namespace KzQivUtils
