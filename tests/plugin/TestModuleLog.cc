// This program's module log, built on first use so that it lands in the test's own machine root
// (the module's instance of the plug-in is built when the module loads, which for a program is
// before any test has set its root).
#include "modlog/VtLog.h"

MyLog& ModuleLog() {
    static MyLog log;
    return log;
}
