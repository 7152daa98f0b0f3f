/*
 * Writes a file through a stream buffer on a descriptor, under a temporary name, then syncs and
 * closes it, renames it over the target and syncs the directory. The buffer keeps the first error
 * of these steps, which becomes the SaveOutcome and prevents the rename. SaveFile also notes the
 * path, saved or failed, in the current SaveRecord of the calling thread, from which SavedFiles
 * builds its summary. ProbeSave goes through the same steps as far as the close and then removes
 * its file.
 */
#include "base/savefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <ostream>
#include <streambuf>

#include "base/messages.h"

std::string SaveOutcome::Reason() const { return error ? strerror(error) : "unknown error"; }

namespace {

thread_local SaveRecord* Recording = nullptr;

void Note(const std::string& path, bool saved)
{
    if (Recording) (saved ? Recording->Saved : Recording->Failed).push_back(path);
}

// A stream buffer straight onto a file descriptor: the descriptor is what
// fsync needs, and the first failed write's errno is kept (a full disk,
// EFBIG beyond a file size limit) instead of whatever errno holds later.
class FileOut : public std::streambuf {
public:
    explicit FileOut(int fd) : Fd(fd) { setp(Buf, Buf + sizeof Buf); }
    int Error = 0;

protected:
    int_type overflow(int_type c) override
    {
        // Drain has emptied the buffer, so there is room for c below. An eof argument only asks
        // for the drain, and not_eof turns it into a result that does not read as a failure.
        if (!Drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        // Large blocks (an images file) go past the buffer.
        if (n < static_cast<std::streamsize>(sizeof Buf)) return std::streambuf::xsputn(s, n);
        // The buffered bytes go out first, or the block would overtake them in the file.
        if (!Drain() || !WriteAll(s, static_cast<size_t>(n))) return 0;
        return n;
    }
    int sync() override { return Drain() ? 0 : -1; }

private:
    bool WriteAll(const char* p, size_t n)
    {
        // A write may take only part of the block: of 100 bytes with 60 taken, p moves on by 60
        // and n becomes 40. Once Error is set nothing more is written, so no bytes can follow a
        // gap.
        while (n > 0 && !Error) {
            const ssize_t w = write(Fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            // A write that takes nothing sets no errno and could repeat forever, so it counts as
            // EIO.
            if (w <= 0) {
                Error = w < 0 ? errno : EIO;
                break;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return !Error;
    }
    bool Drain()
    {
        const bool ok = WriteAll(pbase(), static_cast<size_t>(pptr() - pbase()));
        // The buffer is emptied after a failure too; its bytes no longer matter, since Error stays
        // set and the file will not be kept.
        setp(Buf, Buf + sizeof Buf);
        return ok;
    }

    int Fd;
    char Buf[1 << 16];
};

// The directory entry of a rename lasts only once its directory is synced.
void SyncDirectoryOf(const std::string& path)
{
    // "out/a.txt" gives "out", "/a.txt" gives "/" and "a.txt" gives ".".
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Some file systems refuse to sync a directory (EINVAL): the rename
    // stands all the same.
    (void)fsync(fd);
    close(fd);
}

}  // namespace

std::string TempName(const std::string& path, long pid)
{
    return path + ".tmp" + std::to_string(pid);
}

// Records nest: a save is noted in the innermost one only, and its destructor brings back the
// outer one, so they must end in the reverse order of their making.
SaveRecord::SaveRecord() : Outer(Recording) { Recording = this; }
SaveRecord::~SaveRecord() { Recording = Outer; }

std::string SavedFiles(const SaveRecord& record)
{
    // A record in which nothing was saved or failed also counts as "saved".
    if (record.Failed.empty()) return "saved";
    auto list = [](const std::vector<std::string>& names) {
        std::string s;
        for (size_t i = 0; i < names.size(); ++i)
            s += (i ? ", '" : "'") + Printable(names[i]) + "'";
        return s;
    };
    const size_t all = record.Saved.size() + record.Failed.size();
    if (record.Saved.empty()) return "not saved: none of its " + std::to_string(all) + " files";
    return "partly saved: " + std::to_string(record.Saved.size()) + " of " + std::to_string(all)
           + " files; not saved " + list(record.Failed);
}

SaveOutcome ProbeSave(const std::string& path, size_t bytes)
{
    const std::string temp = TempName(path, getpid());
    SaveOutcome outcome;
    errno = 0;
    // Exclusive: a file of that name that is already there is not ours to remove.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        outcome.failed = "create";
        outcome.error = errno;
        return outcome;
    }
    const std::string block(bytes, '\n');
    FileOut out(fd);
    // With 0 bytes only the creation of the file is tested.
    if (bytes > 0) {
        std::ostream o(&out);
        o.write(block.data(), static_cast<std::streamsize>(block.size()));
        o.flush();
        if (!out.Error && fsync(fd) != 0) out.Error = errno;
    }
    if (close(fd) != 0 && !out.Error) out.Error = errno;
    if (out.Error) {
        outcome.failed = "write";
        outcome.error = out.Error;
    }
    unlink(temp.c_str());
    return outcome;
}

SaveOutcome SaveFile(const std::string& path, const std::function<void(std::ostream&)>& write)
{
    const std::string temp = TempName(path, getpid());
    SaveOutcome outcome;
    errno = 0;
    // Unlike the probe, this takes over and empties a leftover file of the same temporary name.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        outcome.failed = "create";
        outcome.error = errno;
        Note(path, false);
        return outcome;
    }
    FileOut buf(fd);
    {
        std::ostream out(&buf);
        write(out);
        out.flush();
        // The stream can fail without a failed write, for instance when the callback sets its
        // state. EIO then stands for the error, so that an incomplete file is not renamed over the
        // target.
        if (!buf.Error && !out) buf.Error = EIO;
    }
    // A full disk may only show at the sync or the close (NFS above all).
    if (!buf.Error && fsync(fd) != 0) buf.Error = errno;
    // The close happens whatever went before, but its error counts only if it is the first.
    if (close(fd) != 0 && !buf.Error) buf.Error = errno;
    if (buf.Error) {
        outcome.failed = "write";
        outcome.error = buf.Error;
    } else if (rename(temp.c_str(), path.c_str()) != 0) {
        outcome.failed = "replace";
        outcome.error = errno;
    } else {
        SyncDirectoryOf(path);
    }
    // After a successful rename the temporary name is gone; after a failure it is removed here,
    // and the old target is still in place.
    if (!outcome) unlink(temp.c_str());
    Note(path, static_cast<bool>(outcome));
    return outcome;
}

std::string SaveFailure(const SaveOutcome& saved, const std::string& what, const std::string& path)
{
    // Only for a failed outcome: on success `failed` is null and cannot be appended to a string.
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
