// The module's one log instance. It lives in a file of its own so that only a module that logs
// through ModuleLog() links it in (and so opens a log file while it is loaded); a test program
// can build MyLog objects of its own without one.
#include "modlog/VtLog.h"

namespace {

// Built before the module's other static objects, so their constructors may log, and destroyed
// after them.
MyLog moduleLog __attribute__((init_priority(101)));

}  // namespace

MyLog& ModuleLog() {
    return moduleLog;
}
