// One run per output name at a time. Two runs with the same OutputFile in
// one directory would each write the result files in turn, and the last
// save of each file wins: a mix of two runs that reads as one. The run
// therefore holds a lock on <OutputFile>.lock from before its first file to
// its end.
//
// The lock is an fcntl (POSIX record) lock: the kernel drops it when its
// process ends, however it ends, so the lock of a killed run is stale by
// itself and the next run takes it over; and unlike flock it also holds
// between the machines of a cluster that share the directory over NFS.
// The file holds the holder's process id and host for the refusal.
#ifndef VELMOR_LOCK_H
#define VELMOR_LOCK_H

#include <string>

// Takes the lock of the run that writes the files of `prefix` (an
// OutputFile name), held until the process ends; the file goes with it.
// False, with the one-line refusal in `error`, when another live run holds
// it. A file system without locks lets the run go on after a warning on
// standard error.
bool LockOutput(const std::string& prefix, std::string& error);

// Whether the lock taken was left behind by a run that did not end
// cleanly (killed, or its machine gone): its last save may be cut.
bool OutputLockWasStale();

// Removes the temporary files that saves of `prefix`'s files left behind
// in processes that no longer run (a run killed in the middle of a save).
// Only while holding its lock: no live run writes them then. Returns how
// many were removed.
int RemoveStaleTemporaries(const std::string& prefix);

#endif
