// Stop requests of a console program (Ctrl+C, a termination request from the system).
#pragma once

namespace platform {

// Call before the program starts any thread: from then on stop requests wait for
// WaitForStopRequest instead of ending the process, and a peer that closes a connection early
// does not end it either.
void PrepareStopRequests();
// Blocks until a stop request arrives.
void WaitForStopRequest();
// Makes a stop request of this process's own, for a thread that has to end the program.
void RequestStop();

}  // namespace platform
