// Programs started by this one: the demo runs the client's background processes (the tunnel
// process, the management server) as children with their standard output in a file.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {

class ChildProcess {
  public:
    // Starts the program with the arguments; its standard output replaces the contents of
    // outputFile (created readable and writable by its owner only, never through a link), its
    // standard error goes to errorFile in the same way. Null, with the last error set, when it
    // cannot be started. The child does not outlive this program: when this program ends
    // without stopping it (killed, say), the child receives the stop request of RequestStop
    // (on Windows the system ends it at once).
    // Start children from the thread that lives as long as they do (the main thread).
    static std::unique_ptr<ChildProcess> Start(const std::wstring& executable,
                                               const std::vector<std::wstring>& arguments,
                                               const std::wstring& outputFile,
                                               const std::wstring& errorFile);
    // Ends a child that is still running at once, and waits for it.
    virtual ~ChildProcess() = default;

    // Asks the child to end, as an operator's stop request would (SIGTERM here, Ctrl+Break to
    // the child's process group on Windows).
    virtual bool RequestStop() = 0;
    // Waits for the child's end: its exit code, or 128 plus the signal that ended it (on
    // Windows the exception code of a crash); -1 when it was waited for already.
    virtual int Wait() = 0;
};

}  // namespace platform
