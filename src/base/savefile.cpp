#include "base/savefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "base/messages.h"

std::string SaveOutcome::Reason() const { return error ? strerror(error) : "unknown error"; }

namespace {

// The process id keeps concurrent runs in one directory apart.
std::string TempName(const std::string& path) { return path + ".tmp" + std::to_string(getpid()); }

}  // namespace

SaveOutcome ProbeSave(const std::string& path)
{
    const std::string temp = TempName(path);
    SaveOutcome outcome;
    errno = 0;
    // Exclusive: a file of that name that is already there is not ours to remove.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        outcome.failed = "create";
        outcome.error = errno;
        return outcome;
    }
    close(fd);
    unlink(temp.c_str());
    return outcome;
}

SaveOutcome SaveFile(const std::string& path, const std::function<void(std::ostream&)>& write)
{
    const std::string temp = TempName(path);
    SaveOutcome outcome;
    auto fail = [&outcome](const char* what) {
        outcome.failed = what;
        outcome.error = errno;
    };
    errno = 0;
    std::ofstream out(temp, std::ios::out | std::ios::trunc);
    if (!out) {
        fail("create");
        return outcome;
    }
    // A full disk shows while the buffer is written out, during `write` or
    // at the close: errno from then on is the reason.
    errno = 0;
    write(out);
    out.close();
    if (!out) {
        fail("write");
    } else {
        errno = 0;
        if (rename(temp.c_str(), path.c_str()) != 0) fail("replace");
    }
    if (!outcome) unlink(temp.c_str());
    return outcome;
}

std::string SaveFailure(const SaveOutcome& saved, const std::string& what, const std::string& path)
{
    return std::string("Error - cannot ") + saved.failed + " " + what + " '" + Printable(path)
           + "': " + saved.Reason() + "!";
}

bool SaveOrSay(const std::string& path, const std::string& what,
               const std::function<void(std::ostream&)>& write)
{
    const SaveOutcome saved = SaveFile(path, write);
    if (!saved) std::cerr << SaveFailure(saved, what, path) << '\n';
    return static_cast<bool>(saved);
}
