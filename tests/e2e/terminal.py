"""Runs the real tessaloc executable on a pseudo-terminal and reads the screen
back through a terminal model, the way a person would see it.

TESSALOC_EXE names the executable; TESSALOC_RUNNER, when set, is a command
that runs it (for example "wine" for the Windows build).
"""

import fcntl
import os
import select
import shlex
import struct
import subprocess
import tempfile
import termios
import time

import pyte

# Console colour numbers of the terminal model's colour names.
_COLOURS = {"black": 0, "blue": 1, "green": 2, "cyan": 3, "red": 4,
            "magenta": 5, "brown": 6, "white": 7}
# Bright colours as 256-colour or true-colour values, as some consoles send them.
_HEX = {"000000": 0, "000080": 1, "008000": 2, "008080": 3, "800000": 4,
        "800080": 5, "808000": 6, "c0c0c0": 7, "808080": 8, "0000ff": 9,
        "00ff00": 10, "00ffff": 11, "ff0000": 12, "ff00ff": 13, "ffff00": 14,
        "ffffff": 15}

DEFAULT = "default"
RED, GREEN, CYAN, DARK_YELLOW, GREY = 0x04, 0x02, 0x03, 0x06, 0x07
BRIGHT_GREEN, BRIGHT_CYAN, BRIGHT_RED, BRIGHT_YELLOW, BRIGHT_WHITE = 0x0A, 0x0B, 0x0C, 0x0E, 0x0F


def executable():
    return os.environ["TESSALOC_EXE"]


def command(args, program=None, seam=None):
    """The command that runs the program, or another copy of it, with `args`;
    with TESSALOC_SERIAL set, on one processor, so one file at a time. With
    `seam`, the test build whose file-operation seam that environment steers
    (see seamed.cpp)."""
    runner = shlex.split(os.environ.get("TESSALOC_RUNNER", ""))
    if os.environ.get("TESSALOC_SERIAL"):
        runner = ["taskset", "-c", "0"] + runner
    if seam is not None:
        program = os.environ["TESSALOC_SEAMED_EXE"]
    return runner + [program or executable()] + list(args)


# How long each file operation of a slowed run waits: a file of 8 MiB then
# takes well over a second, longer than the progress row's delay.
SLOW_OPERATION_MS = 10


def seam_environment(delay_ms=None, trace=None, interrupt_at=None, pause_at=None, pause_file=None, no_links=False,
                     count_run=False):
    """The variables that steer the test build's seam; with `count_run`, the
    numbers count the operations of the whole run."""
    variables = {"TESSALOC_SEAM_DELAY_MS": delay_ms, "TESSALOC_SEAM_TRACE": trace,
                 "TESSALOC_SEAM_INTERRUPT_AT": interrupt_at, "TESSALOC_SEAM_PAUSE_AT": pause_at,
                 "TESSALOC_SEAM_PAUSE_FILE": pause_file, "TESSALOC_SEAM_NO_LINKS": 1 if no_links else None,
                 "TESSALOC_SEAM_COUNT_RUN": 1 if count_run else None}
    return {name: str(value) for name, value in variables.items() if value is not None}


def cell_colour(char):
    """The console attribute a character cell shows; DEFAULT stands for the
    terminal's own colours, which the start-up attribute 0x07 maps to."""
    colour = _cell_colour(char)
    return DEFAULT if colour == 0x07 else colour


def _cell_colour(char):
    """The console attribute a character cell shows, or DEFAULT."""
    fg = char.fg
    if fg == "default":
        return DEFAULT if not char.bold else 0x0F
    if fg in _COLOURS:
        return _COLOURS[fg] | (0x08 if char.bold else 0)
    return _HEX.get(fg.lower(), fg)


class _Screen(pyte.Screen):
    """pyte shows the bright colours 90-97 as bold; a normal colour 30-37
    that follows must end that boldness, as it does on a real terminal."""

    def select_graphic_rendition(self, *attrs):
        fixed = []
        for attr in attrs:
            if 30 <= attr <= 37 or attr == 39:
                fixed.append(22)
            fixed.append(attr)
        super().select_graphic_rendition(*fixed)


def program_name():
    """How the usage screen names the program: its own name on each build."""
    return "Tessaloc.exe" if windows_build() else "tessaloc"


def windows_build():
    return executable().lower().endswith(".exe")


class Terminal:
    """One run of the program on a fresh pseudo-terminal."""

    def __init__(self, args, cwd, cols=80, rows=120, argv=None, env=None, kelving=None, seam=None, stdout=None):
        """Runs the program with `args`, or the command `argv` instead; `env`
        adds to the environment; `kelving` says whether the run kelves, when
        `argv` hides it; `seam` runs the test build with that seam
        environment; `stdout` replaces the terminal as standard output."""
        if seam is not None:
            argv = argv or command(args, seam=seam)
            env = dict(env or {}, **seam)
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        # A terminal discards the output still queued for it when Ctrl+C is
        # typed; the test reads the screen from the queue, so how much it
        # would lose depends on how fast it reads. It keeps every row.
        mode = termios.tcgetattr(self.slave)
        mode[3] |= termios.NOFLSH
        termios.tcsetattr(self.slave, termios.TCSANOW, mode)
        self.mode_before = termios.tcgetattr(self.slave)
        self.screen = _Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = bytearray()

        def make_controlling():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        # A kelve at a terminal asks for its password twice.
        self.kelving = kelving if kelving is not None else bool(args) and args[0].lower() == "+k"
        self.process = subprocess.Popen(argv or command(args), cwd=cwd, stdin=self.slave,
                                        stdout=self.slave if stdout is None else stdout,
                                        stderr=self.slave, preexec_fn=make_controlling, close_fds=True,
                                        env=dict(os.environ, **(env or {})))
        self.status = None

    def _pump(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:
            return False
        self.raw += data
        self.stream.feed(data)
        return bool(data)

    def text(self):
        return "\n".join(line.rstrip() for line in self.screen.display)

    def expect(self, text, timeout=60):
        """Waits until the screen shows the text."""
        deadline = time.monotonic() + timeout
        while text not in "\n".join(self.screen.display):
            if time.monotonic() > deadline:
                raise AssertionError("screen never showed %r:\n%s" % (text, self.text()))
            self._pump(0.1)

    def type(self, keys):
        """Types keys: bytes as they are, a text in latin-1 when it can be
        (so that "\xe9" is the one byte), else as the terminal's UTF-8."""
        if isinstance(keys, str):
            keys = keys.encode("latin-1" if all(ord(key) < 256 for key in keys) else "utf-8")
        os.write(self.master, keys)

    def type_at_prompt(self, keys, prompt="Enter Password: ", repeat=None):
        """Types keys one at a time, as a person does: each waits until the
        masked prompt shows the one before it. A kelve asks for a password a
        second time: `repeat` gives the keys typed then, the same keys when
        None; False types nothing more."""
        self._type_keys(keys, prompt)
        password = keys.replace("\r", "").replace("\n", "")
        if prompt == "Enter Password: " and self.kelving and password and repeat is not False:
            self._type_keys(keys if repeat is None else repeat, "Repeat Password: ")

    def settle_prompt(self):
        """Under load, wine's console has been seen to echo a key typed the
        moment the prompt shows, before the input mode set ahead of the
        prompt reaches it; a person is never that quick."""
        if windows_build():
            time.sleep(0.3)

    def _type_keys(self, keys, prompt):
        self.expect(prompt)
        self.settle_prompt()
        stars = 0
        for key in keys:
            self.type(key)
            if key in "\r\n":
                continue
            stars = max(stars - 1, 0) if key in "\x7f\x08" else stars + 1
            self.expect(prompt + "*" * stars + (" " if stars == 0 else ""))

    def finish(self, timeout=300):
        """Waits for the program to end and for its last output; the exit status."""
        deadline = time.monotonic() + timeout
        while self.process.poll() is None:
            if time.monotonic() > deadline:
                self.process.kill()
                raise AssertionError("program did not end:\n" + self.text())
            self._pump(0.05)
        # A console emulator may still be passing on the last output.
        while self._pump(0.5):
            pass
        self.status = self.process.returncode
        self.mode_after = termios.tcgetattr(self.slave)
        os.close(self.master)
        os.close(self.slave)
        return self.status

    def rows(self):
        """The rows written so far, up to the cursor's row: (text, colour).

        The colour is None for a blank row, the one attribute of its visible
        characters, or a tuple of all of them in order when they differ.
        """
        result = []
        last = self.screen.cursor.y
        for y in range(last):
            line = self.screen.buffer[y]
            text = "".join(line[x].data for x in range(self.screen.columns)).rstrip()
            colours = []
            for x in range(len(text)):
                if line[x].data != " ":
                    c = cell_colour(line[x])
                    if not colours or colours[-1] != c:
                        colours.append(c)
            colour = None if not colours else colours[0] if len(colours) == 1 else tuple(colours)
            result.append((text, colour))
        return result

    def colour_at(self, row, column):
        return cell_colour(self.screen.buffer[row][column])

    def ends_in_default_colours(self):
        """True when the terminal is left in its default colours. Wine's
        console passes a colour on only with the next character written, and
        not always at exit, so for the Windows build the restored colour
        cannot be seen from outside and the check is left out."""
        if windows_build():
            return True
        attrs = self.screen.cursor.attrs
        return attrs.fg == "default" and not attrs.bold


def run(args, cwd, keys=None, prompt="Enter Password: ", repeat=None, **options):
    """Runs the program to its end, typing `keys` at the password prompt (and
    at a kelve's second prompt, `repeat`, the same keys by default)."""
    term = Terminal(args, cwd, **options)
    if keys is not None:
        term.expect(prompt)
        term.type_at_prompt(keys, prompt, repeat)
    term.finish()
    return term


def run_piped(args, cwd, stdin_data=b"", seam=None, env=None):
    """Runs the program with standard input from a pipe and its output to a
    file, no terminal. The output goes to a file rather than a pipe so that
    only the program's own end is waited for: a service that an emulator
    starts meanwhile may hold on to a pipe it inherited."""
    with tempfile.TemporaryFile() as out:
        done = subprocess.run(command(args, seam=seam), cwd=cwd, input=stdin_data, stdout=out,
                              stderr=subprocess.DEVNULL, timeout=300, env=dict(os.environ, **(seam or {}), **(env or {})))
        out.seek(0)
        return done.returncode, out.read()


def wait_for_file(path, process):
    """Waits until `path` exists, or the process has ended."""
    while not os.path.exists(path):
        if process.poll() is not None:
            raise AssertionError("the program ended before %s appeared" % path)
        time.sleep(0.005)


def read_trace(path):
    """A seam trace: (number, operation) for each file operation."""
    with open(path) as f:
        return [(int(number), name) for number, name in (line.split() for line in f)]


def run_signalled(args, cwd, stdin_data, delay, number):
    """Runs the program as run_piped does and sends it signal `number` after
    `delay` seconds; its exit status and the lines it wrote."""
    with tempfile.TemporaryFile() as out:
        process = subprocess.Popen(command(args), cwd=cwd, stdin=subprocess.PIPE, stdout=out,
                                   stderr=subprocess.DEVNULL)
        process.stdin.write(stdin_data)
        process.stdin.close()
        time.sleep(delay)
        process.send_signal(number)
        status = process.wait(timeout=300)
        out.seek(0)
        return status, out.read().decode().splitlines()
