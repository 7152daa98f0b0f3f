// Stopping a run early: SIGINT and SIGTERM only set a flag, and the run
// stops at the next packet (serial) or chunk (parallel) boundary, saving
// what it has.
#ifndef VELMOR_STOP_H
#define VELMOR_STOP_H

#include <atomic>

// The signal number that asked the run to stop, 0 while none did.
extern std::atomic<int> StopSignal;
void InstallStopHandlers();

#endif
