#include "run/lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/messages.h"

namespace {

// The lock of this process, given back when it ends. The file is removed
// first, while still locked: a run that opened it meanwhile then finds,
// after it has the lock, that the name no longer leads to its file, and
// tries again.
struct HeldLock {
    int fd = -1;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    bool stale = false;
    ~HeldLock()
    {
        if (fd < 0) return;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode)
            unlink(path.c_str());
        close(fd);
    }
};

HeldLock Held;

std::string HostName()
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return "unknown";
    return host;
}

// "1234 node7": the process and host that wrote a lock file, or empty.
std::string Holder(int fd)
{
    char buf[300] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return "";
    std::string text(buf, static_cast<size_t>(n));
    const size_t eol = text.find('\n');
    return eol == std::string::npos ? text : text.substr(0, eol);
}

// The names a run's saves write, after the prefix: the result and error
// files of each set, the images, the transfer functions, the checkpoint and
// the log.
bool IsRunFile(const std::string& rest)
{
    static const char* const kinds[] = {"I.vel",  "Q.vel",  "U.vel", "V.vel",  "I.err",
                                        "Q.err",  "U.err",  "V.err", "IQ.cov", "IU.cov",
                                        "IV.cov", "QU.cov", "K.err"};
    static const char* const alone[] = {".ckpt", ".log", "_images.fits", "_lags.fits"};
    for (const char* a : alone)
        if (rest == a) return true;
    for (const char* set : {"", "_peel", "_direct"})
        for (const char* k : kinds)
            if (rest == std::string(set) + k) return true;
    return false;
}

}  // namespace

bool LockOutput(const std::string& prefix, std::string& error)
{
    const std::string path = prefix + ".lock";
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            error = "Error - cannot create the lock file '" + Printable(path)
                    + "': " + strerror(errno) + "!";
            return false;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            error = "Error - the lock file '" + Printable(path) + "' is not a regular file!";
            return false;
        }
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &lock) != 0) {
            const int err = errno;
            if (err == EACCES || err == EAGAIN) {
                std::string holder = Holder(fd);
                struct flock probe = {};
                probe.l_type = F_WRLCK;
                probe.l_whence = SEEK_SET;
                // The kernel's word on the holder, where the file has none yet.
                if (holder.empty() && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
                    holder = std::to_string(probe.l_pid);
                close(fd);
                const size_t blank = holder.find(' ');
                const std::string who = holder.empty() ? std::string("another process")
                                        : blank == std::string::npos
                                            ? "process " + Printable(holder)
                                            : "process " + Printable(holder.substr(0, blank))
                                                  + " on " + Printable(holder.substr(blank + 1));
                error = "Error - another run (" + who + ") is writing the files of '"
                        + Printable(prefix) + "' (lock file '" + Printable(path)
                        + "'): give this run another OutputFile, or wait for that one!";
                return false;
            }
            // No locks on this file system (ENOLCK, some network mounts):
            // the run goes on unguarded rather than not at all.
            close(fd);
            std::cerr << "Warning - no lock on '" << Printable(path) << "' (" << strerror(err)
                      << "): nothing keeps another run from writing the files of '"
                      << Printable(prefix) << "' at the same time\n";
            return true;
        }
        struct stat now;
        if (stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            close(fd);  // removed by the run that ended as we opened it
            continue;
        }
        Held.stale = !Holder(fd).empty();
        const std::string me = std::to_string(getpid()) + " " + HostName() + "\n";
        if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, me.data(), me.size(), 0);
        Held.fd = fd;
        Held.path = path;
        Held.device = st.st_dev;
        Held.inode = st.st_ino;
        return true;
    }
    error = "Error - cannot take the lock file '" + Printable(path) + "': it keeps changing!";
    return false;
}

bool OutputLockWasStale() { return Held.stale; }

int RemoveStaleTemporaries(const std::string& prefix)
{
    const size_t slash = prefix.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    int removed = 0;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        const size_t tmp = name.rfind(".tmp");
        if (tmp == std::string::npos || name.compare(0, base.size(), base) != 0 || tmp < base.size()
            || !IsRunFile(name.substr(base.size(), tmp - base.size())))
            continue;
        const std::string digits = name.substr(tmp + 4);
        if (digits.empty() || digits.size() > 9
            || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long pid = atol(digits.c_str());
        // One of ours, or of a process still alive here (a pid reused):
        // not a leftover.
        if (pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const std::string path = (slash == std::string::npos ? "" : dir) + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0)
            ++removed;
    }
    closedir(d);
    return removed;
}
