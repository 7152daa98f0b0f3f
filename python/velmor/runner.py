"""velmor.run: one run of the program from Python, for scripted grids of
models."""

import codecs
import os
import pathlib
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile

from .keywords import input_lines, output_prefix
from .results import read_results

_SEED_MAX = 4294967295


class RunError(RuntimeError):
    """The program refused the model or did not finish. The message is the
    program's own error line; ``status`` is its exit status, ``workdir``
    the directory of the run, ``stdout`` and ``stderr`` what it printed."""

    def __init__(self, line, status, workdir, stdout, stderr):
        super().__init__(line)
        self.line, self.status, self.workdir = line, status, workdir
        self.stdout, self.stderr = stdout, stderr


def find_executable(executable=None):
    """The program's path: ``executable`` (a path, or a name on PATH), or
    velmor on PATH."""
    name = executable or "velmor"
    found = shutil.which(name)
    if found is None:
        where = "" if executable else (": put the directory that holds it (the build "
                                       "directory) on PATH, or give executable=")
        raise FileNotFoundError(f"no velmor executable {name!r} found{where}")
    return os.path.abspath(found)


def run(model, photons, seed=None, threads=None, workdir=None, executable=None,
        progress=None, strict=False):
    """Run the program on ``model`` with ``photons`` packets; return its Results.

    ``model`` maps input.par keywords to values (see ``velmor.keywords``);
    it is checked before anything runs, and an unknown keyword, a value of
    the wrong kind or a missing value raises ValueError naming it. The
    model is written to input.par in ``workdir`` (created if need be; by
    default a new temporary directory, kept with the results), where the
    program writes its result files. ``seed`` (0 to 4294967295) and
    ``threads`` (0: all cores) become its --seed and --threads options;
    without them it seeds from the clock and runs as it does by default.
    ``strict`` (--strict) makes the program refuse what it would only warn
    about. ``executable`` is the program's path, by default velmor on PATH.

    The program's standard error (its warnings) is passed on to
    sys.stderr. With ``progress`` true, or by default when sys.stderr is a
    terminal, the program's progress bar is shown there as well. A refusal
    or a failed run raises RunError carrying the program's error line; an
    interrupt (Ctrl-C) stops the program, which saves what it has, and is
    raised again.
    """
    lines = input_lines(model, photons)
    options = []
    if seed is not None:
        if isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed <= _SEED_MAX:
            raise ValueError(f"seed must be an integer from 0 to {_SEED_MAX}, not {seed!r}")
        options += ["--seed", str(seed)]
    if threads is not None:
        if isinstance(threads, bool) or not isinstance(threads, int) or threads < 0:
            raise ValueError(f"threads must be an integer of at least 0, not {threads!r}")
        options += ["--threads", str(threads)]
    if strict:
        options.append("--strict")
    program = find_executable(executable)
    if workdir is None:
        workdir = tempfile.mkdtemp(prefix="velmor-run-")
    workdir = pathlib.Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    (workdir / "input.par").write_text("\n".join(lines) + "\n")
    show = sys.stderr.isatty() if progress is None else bool(progress)
    status, stdout, stderr = _execute([program, *options], workdir, show)
    if status != 0:
        raise RunError(_error_line(status, stdout, stderr), status, str(workdir),
                       stdout, stderr)
    return read_results(workdir / output_prefix(model))


def _execute(args, cwd, show_progress):
    """Run args in cwd; pass its standard error on as it comes; return the
    exit status and both outputs as text."""
    if show_progress:
        import pty      # the program draws its bar only on a terminal
        master, terminal = pty.openpty()
    process = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE,
                               stderr=terminal if show_progress else subprocess.PIPE)
    if show_progress:
        os.close(terminal)
        error_fd = master
    else:
        error_fd = process.stderr.fileno()
    output_fd = process.stdout.fileno()
    texts = {output_fd: [], error_fd: []}
    decoders = {fd: codecs.getincrementaldecoder("utf-8")("replace") for fd in texts}
    try:
        with selectors.DefaultSelector() as selector:
            for fd in texts:
                selector.register(fd, selectors.EVENT_READ)
            while selector.get_map():
                for key, _ in selector.select():
                    try:
                        data = os.read(key.fd, 65536)
                    except OSError:     # a terminal whose other end has closed
                        data = b""
                    if not data:
                        selector.unregister(key.fd)
                        continue
                    text = decoders[key.fd].decode(data)
                    texts[key.fd].append(text)
                    if key.fd == error_fd:
                        sys.stderr.write(text)
                        sys.stderr.flush()
        status = process.wait()
    except BaseException:
        # Ctrl-C reaches the program from a terminal; elsewhere it is sent
        # here. Either way the program saves and ends before we go on.
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
        process.wait()
        raise
    finally:
        process.stdout.close()
        if show_progress:
            os.close(master)
        else:
            process.stderr.close()
    stdout = "".join(texts[output_fd])
    stderr = "".join(texts[error_fd]).replace("\r\n", "\n")
    return status, stdout, stderr


def _error_line(status, stdout, stderr):
    for line in stdout.splitlines():
        if line.startswith("Error - "):
            return line
    # Standard error, without the progress bar's lines overwritten in place.
    lines = [line.rsplit("\r", 1)[-1].strip() for line in stderr.splitlines()]
    lines = [line for line in lines if line]
    if status < 0:
        return f"velmor was killed by signal {-status}"
    if lines:
        return lines[-1]
    return f"velmor ended with exit status {status}"
