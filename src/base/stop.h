// Stopping a run early: SIGINT, SIGTERM and SIGHUP only set a flag. The
// packets in flight see it within a few thousand steps and are given up,
// with the chunks they belong to; the run saves the packets (serial) or
// chunks (parallel) completed before. The dust tables look at it between
// their wavelength bins.
#ifndef VELMOR_STOP_H
#define VELMOR_STOP_H

#include <atomic>

// The signal number that asked the run to stop, 0 while none did.
extern std::atomic<int> StopSignal;
// Also makes a file size limit a failed write (EFBIG) instead of the end of
// the process, so that it is reported like a full disk.
void InstallStopHandlers();
// "SIGINT", "SIGTERM", "SIGHUP"; "a signal" for any other.
const char* SignalName(int signal);

#endif
