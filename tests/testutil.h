// Shared helpers of the test suite: scratch directories and files, runs of
// the real executable, the result files, captured console output.
#ifndef VELMOR_TESTUTIL_H
#define VELMOR_TESTUTIL_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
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
    ~TempDir()
    {
        (void)!system(("chmod -R u+rwx '" + Path + "' 2>/dev/null; rm -rf '" + Path + "'").c_str());
    }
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

// The working directory, to return to after a chdir.
inline std::string WorkingDirectory()
{
    char* path = getcwd(nullptr, 0);
    const std::string s = path ? path : ".";
    free(path);
    return s;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> Listing(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The whitespace-separated words of a text.
inline std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// The lines of a text, without their line feeds; an unterminated last line counts.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t eol; (eol = text.find('\n', pos)) != std::string::npos; pos = eol + 1)
        lines.push_back(text.substr(pos, eol - pos));
    if (pos != text.size()) lines.push_back(text.substr(pos));
    return lines;
}

// ------------------------------------------------------------ runs

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;  // without the summary line
    std::string
        summary;  // "velmor: N photons in ...; log in X.log", the run's last line on standard error
};

// Moves the closing summary line, which holds times, from `r.err` to `r.summary`.
inline void SplitSummary(RunResult& r)
{
    const size_t start = r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    const std::string last = r.err.substr(from);
    const size_t colon = last.find(": ");
    if (colon == std::string::npos || last.find(" photons", colon) == std::string::npos
        || last.find("; log in ") == std::string::npos)
        return;
    for (size_t i = colon + 2; i < last.size() && last[i] != ' '; ++i)
        if (!isdigit(static_cast<unsigned char>(last[i]))) return;
    r.summary = last;
    r.err.erase(from);
}

// One run of an executable, by default velmor, in `dir`.
struct Launch {
    std::string dir;
    std::vector<std::string> args;
    std::string exe = VELMOR_EXE;
    // Where standard output and error are kept (a full or read-only `dir`
    // would swallow them); `dir` when empty.
    std::string logDir;
    // Caps every file the process writes, with SIGXFSZ ignored so that
    // writes fail with EFBIG instead of killing it (unless told not to:
    // the program must then see to it itself); -1: no cap.
    long fileSizeLimit = -1;
    bool ignoreFileSizeSignal = true;
    // Told the process id once it runs.
    std::function<void(pid_t)> started;
    // A run still going after this long is killed by SIGALRM, so that a hang
    // fails its test instead of the suite.
    unsigned seconds = 300;
    // Sent once `ready` (asked every 10 ms with the standard output so far)
    // says so: for interruption tests.
    int signal = 0;
    std::function<bool(const std::string& out)> ready;
};

inline RunResult Run(const Launch& launch)
{
    const std::string logs = launch.logDir.empty() ? launch.dir : launch.logDir;
    const std::string outFile = logs + "/.stdout", errFile = logs + "/.stderr";
    std::vector<std::string> words = launch.args;
    std::vector<char*> argv{const_cast<char*>(launch.exe.c_str())};
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    RunResult r;
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || chdir(launch.dir.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (launch.fileSizeLimit >= 0) {
            if (launch.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
            const rlimit limit = {static_cast<rlim_t>(launch.fileSizeLimit),
                                  static_cast<rlim_t>(launch.fileSizeLimit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        alarm(launch.seconds);
        execv(launch.exe.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0) return r;
    if (launch.started) launch.started(pid);
    int raw = 0;
    if (launch.signal) {
        for (;;) {
            if (waitpid(pid, &raw, WNOHANG) == pid) break;
            if (launch.ready(ReadFile(outFile))) {
                kill(pid, launch.signal);
                waitpid(pid, &raw, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else if (waitpid(pid, &raw, 0) != pid) {
        return r;
    }
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = ReadFile(outFile);
    r.err = ReadFile(errFile);
    SplitSummary(r);
    unlink(outFile.c_str());
    unlink(errFile.c_str());
    return r;
}

// Runs velmor in `dir` with the given arguments, separated by blanks; ''
// stands for an empty argument.
inline RunResult Run(const std::string& dir, const std::string& args)
{
    Launch launch;
    launch.dir = dir;
    for (const std::string& w : Words(args)) launch.args.push_back(w == "''" ? "" : w);
    return Run(launch);
}

// ------------------------------------------------------------ result files

// A result file without the date that ends its first line: what two runs of
// the same seed share.
inline std::string WithoutDate(const std::string& text)
{
    const size_t eol = text.find('\n');
    if (eol == std::string::npos || eol < 24) return text;
    return text.substr(0, eol - 24) + text.substr(eol);
}

// A result file split into its parts; `problem` names the first layout
// fault, and the other fields are complete only without one.
struct ResultFile {
    std::string line1, echo;
    std::vector<double> values;  // the data block, cell by cell, bin by bin
    std::string problem;
    int nTheta = 0, nPhi = 0, res = 0;

    double Value(int theta, int phi, int bin) const
    {
        return values[(theta * nPhi + phi) * res + bin];
    }
    // The sum over a cell's bins, over a polar band's cells, or over all.
    double Cell(int theta, int phi) const
    {
        double s = 0;
        for (int b = 0; b < res; ++b) s += Value(theta, phi, b);
        return s;
    }
    double Band(int theta) const
    {
        double s = 0;
        for (int p = 0; p < nPhi; ++p) s += Cell(theta, p);
        return s;
    }
    double Total() const
    {
        double s = 0;
        for (double v : values) s += v;
        return s;
    }
    // The photons sampled, as the echo gives them.
    long Sampled() const { return echo.empty() ? -1 : atol(echo.c_str()); }
};

inline ResultFile ParseResult(const std::string& text, int nTheta, int nPhi, int res)
{
    ResultFile f;
    f.nTheta = nTheta;
    f.nPhi = nPhi;
    f.res = res;
    if (text.empty() || text.back() != '\n') {
        f.problem = "file does not end with a line feed";
        return f;
    }
    const std::vector<std::string> lines = Lines(text);
    const size_t expected = 6 + static_cast<size_t>(nTheta) * (nPhi + 1);
    if (lines.size() != expected) {
        f.problem =
            "has " + std::to_string(lines.size()) + " lines, expected " + std::to_string(expected);
        return f;
    }
    f.line1 = lines[0];
    f.echo = lines[2];
    if (!lines[1].empty())
        f.problem = "line 2 is not empty";
    else if (f.echo.empty() || f.echo.back() != ' ')
        f.problem = "echo does not end in a blank";
    else if (lines[3] != "" || lines[4] != "*****" || lines[5] != "")
        f.problem = "no separator after the echo";
    if (!f.problem.empty()) return f;
    size_t at = 6;
    for (int t = 0; t < nTheta; ++t) {
        for (int p = 0; p < nPhi; ++p, ++at) {
            const std::vector<std::string> words = Words(lines[at]);
            std::string rebuilt;
            for (const std::string& w : words) rebuilt += w + " ";
            if (static_cast<int>(words.size()) != res || rebuilt != lines[at]) {
                f.problem = "data line " + std::to_string(at + 1) + " is not " + std::to_string(res)
                            + " values each followed by one blank: '" + lines[at] + "'";
                return f;
            }
            for (const std::string& w : words) {
                char* end = nullptr;
                f.values.push_back(strtod(w.c_str(), &end));
                if (*end) {
                    f.problem = "'" + w + "' is not a number";
                    return f;
                }
            }
        }
        if (!lines[at++].empty()) {
            f.problem = "no empty line after polar band " + std::to_string(t);
            return f;
        }
    }
    return f;
}

inline ResultFile ReadResult(const std::string& path, int nTheta, int nPhi, int res)
{
    return ParseResult(ReadFile(path), nTheta, nPhi, res);
}

// ------------------------------------------------------------ console

// Standard output (std::cout) of the code run while it lives.
class CaptureStdout {
public:
    CaptureStdout() : Old(std::cout.rdbuf(Text.rdbuf())) {}
    ~CaptureStdout() { std::cout.rdbuf(Old); }
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;
    std::string str() const { return Text.str(); }

private:
    std::ostringstream Text;
    std::streambuf* Old;
};

}  // namespace testutil

#endif
