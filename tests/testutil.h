// Shared helpers of the test suite: scratch directories, files, and runs of
// the real executable.
#ifndef VELMOR_TESTUTIL_H
#define VELMOR_TESTUTIL_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

// A fresh directory under TMPDIR, removed with its contents on destruction.
class TempDir {
public:
    TempDir()
    {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmor-test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) abort();
        Path = buf.data();
    }
    ~TempDir() { (void)!system(("chmod -R u+rwx '" + Path + "' 2>/dev/null; rm -rf '" + Path + "'").c_str()); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string File(const std::string& name) const { return Path + "/" + name; }
    std::string Path;
};

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs the velmor executable (or `exe`) in `dir` with the given arguments
// (already shell-quoted where needed).
inline RunResult Run(const std::string& dir, const std::string& args, const std::string& exe = VELMOR_EXE)
{
    RunResult r;
    const std::string outFile = dir + "/.stdout", errFile = dir + "/.stderr";
    const std::string cmd = "cd '" + dir + "' && '" + exe + "' " + args + " >'" + outFile + "' 2>'" + errFile + "' </dev/null";
    int raw = system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = ReadFile(outFile);
    r.err = ReadFile(errFile);
    unlink(outFile.c_str());
    unlink(errFile.c_str());
    return r;
}

// The whitespace-separated words of a text.
inline std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

}  // namespace testutil

#endif
