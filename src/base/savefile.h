// Files that are either complete or not there: written under a temporary
// name beside the target and renamed over it once complete, so that an
// interrupted or failed write never leaves a partial file behind, nor
// spoils the file it was to replace. The file and then its directory are
// synced to the disk around the rename, so that a machine that goes down
// right after a save keeps the new file or the old one, never an empty one.
#ifndef VELMOR_SAVEFILE_H
#define VELMOR_SAVEFILE_H

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

struct SaveOutcome {
    const char* failed = nullptr;  // null on success; else "create", "write" or "replace"
    int error = 0;                 // errno of the failure, 0 when none was set
    explicit operator bool() const { return failed == nullptr; }
    // The system's text for the error.
    std::string Reason() const;
};

// Writes `path` through `write`, which gets a fresh stream in its default
// format.
SaveOutcome SaveFile(const std::string& path, const std::function<void(std::ostream&)>& write);

// Whether SaveFile could begin a save of `path`: creates the temporary file
// it would write there, writes `bytes` bytes to it (and syncs them), and
// removes it at once. Fails ("create") where the directory is missing or
// unwritable, ("write") where it has no room for those bytes, before any
// work is done for it.
SaveOutcome ProbeSave(const std::string& path, size_t bytes = 0);

// The temporary name SaveFile writes `path` under in process `pid`.
std::string TempName(const std::string& path, long pid);

// The files SaveFile wrote (and failed to write) on this thread while it
// lives: for a closing line that names them.
class SaveRecord {
public:
    SaveRecord();
    ~SaveRecord();
    SaveRecord(const SaveRecord&) = delete;
    SaveRecord& operator=(const SaveRecord&) = delete;
    std::vector<std::string> Saved, Failed;

private:
    SaveRecord* Outer;
};
// "saved", "not saved: none of its N files" or "partly saved: K of N
// files; not saved 'a', 'b'" (every other file saved), of a record.
std::string SavedFiles(const SaveRecord& record);

// The one line that tells of a failed save of `path`, a `what` ("result
// file", "checkpoint"): "Error - cannot <failed> <what> '<path>': <reason>!",
// the path as a message may show it.
std::string SaveFailure(const SaveOutcome& saved, const std::string& what, const std::string& path);
// SaveFile, with that line on standard error when it fails.
bool SaveOrSay(const std::string& path, const std::string& what,
               const std::function<void(std::ostream&)>& write);

#endif
