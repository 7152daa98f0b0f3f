// Stopping a run early: SIGINT and SIGTERM only set a flag. The packets in
// flight see it within a few thousand steps and are given up, with the
// chunks they belong to; the run saves the packets (serial) or chunks
// (parallel) completed before.
#ifndef VELMOR_STOP_H
#define VELMOR_STOP_H

#include <atomic>

// The signal number that asked the run to stop, 0 while none did.
extern std::atomic<int> StopSignal;
void InstallStopHandlers();

#endif
