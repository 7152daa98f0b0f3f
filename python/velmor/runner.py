"""velmor.run and velmor.resume: runs of the program from Python, for
scripted grids of models.

A run's child process never outlives the way Python leaves it. An
exception (Ctrl-C included) inside ``run`` stops the program with SIGINT
and waits while it saves; at interpreter exit every run still in flight
(in a daemon thread, say) gets SIGTERM and is waited for; on Linux the
program also gets SIGTERM from the kernel when the thread that started it
dies, whatever killed it (SIGTERM or SIGKILL to Python), so it saves and
stops instead of running on as an orphan. A SIGINT that reaches Python
alone, as a notebook's interrupt may, is passed on to every run in flight,
each of which saves and stops; Python's own handling of it (a
KeyboardInterrupt in the main thread) follows as before.
"""

import atexit
import codecs
import ctypes
import os
import pathlib
import re
import selectors
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

from .keywords import ClumpFile, input_lines, output_prefix
from .results import read_results

_SEED_MAX = 4294967295
_PIXELS_MAX = 4096


class RunError(RuntimeError):
    """The program refused the model or did not finish. The message is the
    program's own error line; ``status`` is its exit status (130 or 143: it
    was stopped by SIGINT or SIGTERM and saved what it had, see
    ``stopped``), ``workdir`` the directory of the run, ``stdout`` and
    ``stderr`` what it printed."""

    def __init__(self, line, status, workdir, stdout, stderr):
        super().__init__(line)
        self.line, self.status, self.workdir = line, status, workdir
        self.stdout, self.stderr = stdout, stderr

    @property
    def stopped(self):
        """True when a signal stopped the run and its results were saved:
        ``velmor.resume(workdir)`` continues it."""
        return self.status in (128 + signal.SIGINT, 128 + signal.SIGTERM)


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


def _integer(name, value, low, high=None):
    if isinstance(value, bool) or not isinstance(value, int) or value < low \
            or (high is not None and value > high):
        bound = f"from {low} to {high}" if high is not None else f"of at least {low}"
        raise ValueError(f"{name} must be an integer {bound}, not {value!r}")
    return str(value)


def _number(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0 \
            or value == float("inf"):
        raise ValueError(f"{name} must be a length in pc above 0, not {value!r}")
    return repr(float(value))


def command_options(seed=None, threads=None, strict=False, peel_off=False, images=None,
                    fov=None, image_bands=None, chunk=None, no_checkpoint=False, rng=None,
                    extra_args=(), batches=None):
    """The program's options for run's arguments, checked; ValueError names
    the first that is wrong."""
    options = []
    if seed is not None:
        options += ["--seed", _integer("seed", seed, 0, _SEED_MAX)]
    if threads is not None:
        options += ["--threads", _integer("threads", threads, 0)]
    if chunk is not None:
        options += ["--chunk", _integer("chunk", chunk, 1)]
    if rng is not None:
        if rng != "libc":
            raise ValueError(f"rng must be 'libc' (the serial reference mode) or None, "
                             f"not {rng!r}")
        options += ["--rng", "libc"]
    if peel_off:
        options.append("--peel-off")
    if images is not None:
        if not peel_off:
            raise ValueError("images need peel_off=True: the maps are made of the "
                             "peel-off contributions")
        options += ["--images", _integer("images", images, 1, _PIXELS_MAX)]
    elif fov is not None or image_bands is not None:
        raise ValueError(f"{'fov' if fov is not None else 'image_bands'} needs images=N")
    if fov is not None:
        options += ["--fov", _number("fov", fov)]
    if image_bands is not None:
        edges = list(image_bands) if not isinstance(image_bands, str) else None
        if edges is None or len(edges) < 2 or not all(
                isinstance(e, (int, float)) and not isinstance(e, bool) for e in edges):
            raise ValueError("image_bands must be a sequence of two wavelength edges "
                             f"[Angstrom] or more, not {image_bands!r}")
        options += ["--image-bands", ",".join(repr(float(e)) for e in edges)]
    if batches is not None:
        options += ["--batches", _integer("batches", batches, 2, 1024)]
    if no_checkpoint:
        options.append("--no-checkpoint")
    if strict:
        options.append("--strict")
    if isinstance(extra_args, str) or not all(isinstance(a, str) for a in extra_args):
        raise ValueError(f"extra_args must be a sequence of strings, not {extra_args!r}")
    return options + list(extra_args)


def run(model, photons, seed=None, threads=None, workdir=None, executable=None,
        progress=None, strict=False, *, peel_off=False, images=None, fov=None,
        image_bands=None, chunk=None, no_checkpoint=False, rng=None, extra_args=(),
        batches=None):
    """Run the program on ``model`` with ``photons`` packets; return its Results.

    ``model`` maps input.par keywords to values (see ``velmor.keywords``);
    it is checked before anything runs, and an unknown keyword, a value of
    the wrong kind or a missing value raises ValueError naming it. The
    model is written to input.par in ``workdir`` (created if need be; by
    default a new temporary directory, kept with the results), where the
    program writes its result files. A ``ClumpFile`` whose path is
    relative is read from the current directory and copied into
    ``workdir``, so that the run's directory holds all it reads.

    The options are those of the program: ``seed`` (0 to 4294967295,
    --seed), ``threads`` (0: all cores), ``chunk`` (photons per chunk),
    ``rng="libc"`` (the serial reference mode), ``peel_off`` (--peel-off),
    ``images`` (N x N pixel maps; needs ``peel_off``), ``fov`` (pc) and
    ``image_bands`` (a sequence of wavelength edges in Angstrom) for the
    maps, ``batches`` (--batches G: the per-batch sums from which the
    errors of rebinned, band-summed and convolved peel-off spectra follow),
    ``no_checkpoint``, ``strict`` (refuse what would only be warned about); ``extra_args``, a sequence of strings, goes on the command line
    as it is. Without them the program seeds from the clock and runs as it
    does by default. ``executable`` is the program's path, by default
    velmor on PATH.

    The program's standard error (its warnings) is passed on to
    sys.stderr. With ``progress`` true, or by default when sys.stderr is a
    terminal, the program's progress bar is shown there as well. A refusal
    or a failed run raises RunError carrying the program's error line; an
    interrupt (Ctrl-C) stops the program, which saves what it has, and is
    raised again. The Results of the binned set come back; ``.peel``,
    ``.direct`` and ``.images`` read the others of a peel-off run.
    """
    lines = input_lines(model, photons)
    options = command_options(seed, threads, strict, peel_off, images, fov, image_bands,
                              chunk, no_checkpoint, rng, extra_args, batches)
    program = find_executable(executable)
    clump_files = _relative_clump_files(model)
    if workdir is None:
        workdir = tempfile.mkdtemp(prefix="velmor-run-")
    workdir = pathlib.Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    for source, target in clump_files.items():
        shutil.copyfile(source, workdir / target)
    if clump_files:
        lines = input_lines(_with_copied_clump_files(model, clump_files), photons)
    (workdir / "input.par").write_text("\n".join(lines) + "\n")
    return _run_in(program, options, workdir, output_prefix(model), progress)


def resume(workdir, photons=None, threads=None, executable=None, progress=None, extra_args=()):
    """Continue the stopped run in ``workdir``, or extend a finished one to
    ``photons`` packets (None: the input's PhotonNum, which finishes a
    stopped run); return its Results, as ``run`` does.

    The options a checkpoint must be resumed with (--peel-off, --images,
    --fov, --image-bands, --chunk, --seed, --strict) are taken from the
    command line in the run log, so the run may have been started by
    ``velmor.run`` or by hand; ``threads`` may differ from the first run's.
    With ``photons`` the input's PhotonNum is changed to it first. The
    result files end as those of an uninterrupted run of that count (with
    the checkpoint's chunk size).
    """
    workdir = pathlib.Path(workdir)
    par = workdir / "input.par"
    if not par.is_file():
        raise FileNotFoundError(f"{workdir}: no input.par to resume")
    text = par.read_text(encoding="latin-1")
    prefix = _input_output_prefix(text)
    log = workdir / f"{prefix}.log"
    if not log.is_file():
        raise FileNotFoundError(f"{workdir}: no run log {log.name} to resume from (it names "
                                "the options of the first run)")
    from .runlog import read_run_log
    options = _resume_options(read_run_log(log).text("run", "CommandLine"))
    if threads is not None:
        options += ["--threads", _integer("threads", threads, 0)]
    options += list(command_options(extra_args=extra_args))
    program = find_executable(executable)
    if photons is not None:
        count = input_lines({}, photons)[1].split()[1]      # checked as run checks it
        par.write_text(_with_photon_count(text, count), encoding="latin-1")
    return _run_in(program, ["--resume", *options], workdir, prefix, progress)


def _run_in(program, options, workdir, prefix, progress):
    show = sys.stderr.isatty() if progress is None else bool(progress)
    status, stdout, stderr = _execute([program, *options], workdir, show)
    if status != 0:
        raise RunError(_error_line(status, stdout, stderr), status, str(workdir),
                       stdout, stderr)
    return read_results(workdir / prefix)


# Options of a first run that its checkpoint was made with, and whether each
# takes a value. The rest (threads, --no-checkpoint, --resume) are not
# carried over.
_KEPT_OPTIONS = {"--peel-off": False, "--images": True, "--fov": True, "--image-bands": True,
                 "--chunk": True, "--seed": True, "--strict": False, "--lags": True,
                 "--lag-range": True, "--lag-bands": True, "--batches": True}
_VALUE_OPTIONS = {"--seed", "--threads", "--chunk", "--rng", "--images", "--fov",
                  "--image-bands", "--lags", "--lag-range", "--lag-bands", "--batches"}


def _resume_options(command_line):
    words = shlex.split(command_line)[1:]
    kept = []
    i = 0
    while i < len(words):
        word = words[i]
        name, equals, value = word.partition("=")
        takes_value = name in _VALUE_OPTIONS
        if takes_value and not equals:
            value = words[i + 1] if i + 1 < len(words) else ""
            i += 1
        i += 1
        if name in _KEPT_OPTIONS:
            kept += [name, value] if takes_value else [name]
    return kept


def _input_output_prefix(text):
    """The OutputFile of an input.par's text (its last one), as the program
    reads it: words, '#' comments to the line end, up to 'end'."""
    words = _input_words(text)
    prefix = "empty-space1"
    for i, word in enumerate(words):
        if word == "OutputFile" and i + 2 < len(words):
            prefix = words[i + 1] + words[i + 2]
    return prefix


def _input_words(text):
    words = []
    for line in text.splitlines():
        for word in line.split():
            if word.startswith("#"):
                break
            if word == "end":
                return words
            words.append(word)
    return words


def _with_photon_count(text, count):
    """The input with the value of its (last) PhotonNum replaced by
    ``count``, or "PhotonNum count" put first when it has none."""
    spans = []          # (line, start, end) of every word, as the program reads them
    lines = text.split("\n")
    for number, line in enumerate(lines):
        for match in re.finditer(r"\S+", line):
            if match.group().startswith("#"):
                break
            spans.append((number, match.start(), match.end()))
    words = [lines[n][a:b] for n, a, b in spans]
    if "end" in words:
        spans, words = spans[:words.index("end")], words[:words.index("end")]
    keyword = [i for i, word in enumerate(words) if word == "PhotonNum"]
    if not keyword or keyword[-1] + 1 == len(words):
        return f"PhotonNum {count}\n{text}"
    number, a, b = spans[keyword[-1] + 1]
    lines[number] = lines[number][:a] + str(count) + lines[number][b:]
    return "\n".join(lines)


def _relative_clump_files(model):
    """{source path: name in the work directory} for the clump files of
    model given by a relative path."""
    from .keywords import _as_cloud
    copies, names = {}, set()
    for number, cloud in enumerate(model.get("clouds", []) or [], 1):
        try:
            record = _as_cloud(cloud, number)
        except ValueError:
            continue        # input_lines has named it already
        if not isinstance(record, ClumpFile) or os.path.isabs(record.file):
            continue
        source = os.path.abspath(record.file)
        if source in copies:
            continue
        if not os.path.isfile(source):
            raise FileNotFoundError(f"ClumpFile {record.file!r}: no such file (a relative "
                                    f"path is read from {os.getcwd()})")
        name, n = os.path.basename(source), 1
        while name in names:
            stem, dot, suffix = os.path.basename(source).rpartition(".")
            name = f"{stem or suffix}-{n}{dot}{suffix if stem else ''}"
            n += 1
        names.add(name)
        copies[source] = name
    return copies


def _with_copied_clump_files(model, copies):
    from .keywords import _as_cloud
    clouds = []
    for number, cloud in enumerate(model["clouds"], 1):
        record = _as_cloud(cloud, number)
        if isinstance(record, ClumpFile) and not os.path.isabs(record.file):
            record = ClumpFile(**dict(record.asdict(), file=copies[os.path.abspath(record.file)]))
        clouds.append(record)
    return dict(model, clouds=clouds)


# -- the child process ---------------------------------------------------------

_in_flight = {}                 # Popen -> True once SIGINT was passed on to it
_in_flight_lock = threading.Lock()
_previous_sigint = None
_PR_SET_DEATHSIG = 1


def _death_signal_setter():
    """A function for the child, between fork and exec, that has the kernel
    send it SIGTERM when the thread that started it dies, and lets a write
    to a pipe whose reader has gone fail instead of killing it (SIGPIPE
    ignored): a program whose Python died must live on to save. None off
    Linux."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        prctl, set_handler = libc.prctl, libc.signal
    except (OSError, AttributeError):
        return None
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                      ctypes.c_ulong]
    prctl.restype = ctypes.c_int
    set_handler.argtypes = [ctypes.c_int, ctypes.c_void_p]
    set_handler.restype = ctypes.c_void_p
    term, pipe, ignore = int(signal.SIGTERM), int(signal.SIGPIPE), 1     # SIG_IGN

    def set_death_signal(parent):
        # Bound before the fork: the child calls only what is loaded, so no
        # lock that another thread might hold at the fork is needed.
        def in_child():
            set_handler(pipe, ignore)
            prctl(_PR_SET_DEATHSIG, term, 0, 0, 0)
            if os.getppid() != parent:      # the parent died before the call
                os.kill(os.getpid(), term)
        return in_child
    return set_death_signal


_set_death_signal = _death_signal_setter()


def _forward_interrupt(signum, frame):
    with _in_flight_lock:
        for process in _in_flight:
            if process.poll() is None and not _in_flight[process]:
                process.send_signal(signal.SIGINT)
                _in_flight[process] = True
    previous = _previous_sigint
    if callable(previous):
        previous(signum, frame)
    else:       # SIG_DFL: what Python's own handler does
        signal.default_int_handler(signum, frame)


def _install_interrupt_forwarding():
    """Puts _forward_interrupt before the SIGINT handler in place (only the
    main thread can); leaves an ignored SIGINT ignored."""
    global _previous_sigint
    if threading.current_thread() is not threading.main_thread():
        return
    try:
        current = signal.getsignal(signal.SIGINT)
        if current is _forward_interrupt or current in (signal.SIG_IGN, None):
            return
        signal.signal(signal.SIGINT, _forward_interrupt)
    except (ValueError, OSError):      # not the main interpreter
        return
    _previous_sigint = current


@atexit.register
def _stop_runs_in_flight():
    """At interpreter exit, runs still going (in daemon threads) save and
    stop rather than run on unseen."""
    with _in_flight_lock:
        processes = list(_in_flight)
    for process in processes:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
    for process in processes:
        try:
            process.wait()
        except BaseException:
            pass


_install_interrupt_forwarding()


def _execute(args, cwd, show_progress):
    """Run args in cwd; pass its standard error on as it comes; return the
    exit status and both outputs as text."""
    _install_interrupt_forwarding()
    if show_progress:
        import pty      # the program draws its bar only on a terminal
        master, terminal = pty.openpty()
    preexec = _set_death_signal(os.getpid()) if _set_death_signal else None
    process = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE,
                               stderr=terminal if show_progress else subprocess.PIPE,
                               preexec_fn=preexec)
    with _in_flight_lock:
        _in_flight[process] = False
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
        # Ctrl-C reaches the program from a terminal, and the interrupt
        # handler passes it on; any other way out stops it here. Either way
        # the program saves and ends before we go on.
        with _in_flight_lock:
            if process.poll() is None and not _in_flight[process]:
                process.send_signal(signal.SIGINT)
                _in_flight[process] = True
        _wait_through_interrupts(process)
        raise
    finally:
        with _in_flight_lock:
            _in_flight.pop(process, None)
        process.stdout.close()
        if show_progress:
            os.close(master)
        else:
            process.stderr.close()
    stdout = "".join(texts[output_fd])
    stderr = "".join(texts[error_fd]).replace("\r\n", "\n")
    return status, stdout, stderr


def _wait_through_interrupts(process):
    """Waits for the program to end, even through more Ctrl-C presses: it is
    saving, and leaving it now would orphan it."""
    while True:
        try:
            process.wait()
            return
        except KeyboardInterrupt:
            continue


def _error_line(status, stdout, stderr):
    for line in stdout.splitlines():
        if line.startswith("Error - "):
            return line
    # Standard error, without the progress bar's lines overwritten in place.
    lines = [line.rsplit("\r", 1)[-1].strip() for line in stderr.splitlines()]
    lines = [line for line in lines if line]
    if status < 0:
        return f"velmor was killed by signal {-status}"
    if status == 2 and lines:       # a usage error: its line comes before the usage
        return lines[0]
    for line in lines:
        if ": stopped by SIG" in line:
            return line
    if lines:
        return lines[-1]
    return f"velmor ended with exit status {status}"
