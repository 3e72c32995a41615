"""The batch run on several workers: a person or a script sees exactly what a
run of one file after another shows, line by line and colour by colour, and
the files end as they would. The serial run is the same program limited to
one processor (taskset), which makes it run one file at a time."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

from support import ScratchCase, status_line
from terminal import (SLOW_OPERATION_MS, Terminal, command, run, run_piped, run_signalled, seam_environment,
                      windows_build)
from test_kelve import mixed

PASSWORD = "parallel"


def serial(argv):
    """The command limited to one processor."""
    return ["taskset", "-c", "0"] + argv


class SameScreen(ScratchCase):
    def lay_out(self, files):
        for name in os.listdir(self.dir):
            os.remove(self.path(name))
        for name, data in files.items():
            self.write(name, data)

    def both_runs(self, files, args, keys=PASSWORD + "\r"):
        """Runs the same command on the same files, once on one processor and
        once on all of them; each run's rows, exit status and files."""
        results = []
        for limit in (serial, lambda argv: argv):
            self.lay_out(files)
            term = Terminal(args, self.dir, argv=limit(command(args)), kelving=args[0] == "+k")
            if keys is not None:
                term.expect("Enter Password: ")
                term.type_at_prompt(keys)
            term.finish()
            results.append((term.rows(), term.status, self.listing()))
        self.assertEqual(results[0][0], results[1][0], "the screens differ")
        self.assertEqual(results[0][1:], results[1][1:])
        return results[1]

    def kelved_with(self, data, password):
        self.lay_out({"x": data})
        status, _ = run_piped(["+k", "x"], self.dir, password.encode() + b"\n")
        self.assertEqual(status, 0)
        return self.read("x")

    def test_already_kelved_failing_and_done(self):
        plain = {"b%02d.txt" % i: mixed(1000 + 37000 * i, i) for i in range(24)}
        kelved = {name: self.kelved_with(data, PASSWORD) for name, data in list(plain.items())[:6]}
        other = self.kelved_with(mixed(50000, 99), "another")
        good = kelved["b03.txt"]
        # Kelving: an already kelved file comes first, so that the prompt
        # follows its line; another already kelved file follows.
        files = dict(plain, **{"a0.txt": good, "b05.txt": kelved["b05.txt"]})
        rows, status, after = self.both_runs(files, ["+k", "*.txt"])
        texts = [text for text, _ in rows]
        self.assertEqual(status, 1)
        self.assertEqual(texts[3], status_line("a0.txt", "Already kelved"))
        self.assertEqual(texts[4], "Enter Password: ********")
        self.assertIn(status_line("b05.txt", "Already kelved"), texts)
        self.assertEqual(texts[-1], "23 of 25 files were kelved.")
        # Unkelving: plain, damaged, short, and kelved under another password.
        damaged = bytearray(good)
        damaged[len(damaged) // 2] ^= 0x40
        files = dict(kelved, **{"c1.txt": plain["b10.txt"], "c2.txt": bytes(damaged), "c3.txt": good[:7],
                                "c4.txt": other, "c5.txt": kelved["b01.txt"]})
        rows, status, after = self.both_runs(files, ["-k", "*.txt"])
        texts = [text for text, _ in rows]
        self.assertEqual(status, 1)
        self.assertIn(status_line("c1.txt", "Already unkelved"), texts)
        self.assertIn(status_line("c3.txt", "File is damaged"), texts)
        self.assertIn(status_line("c4.txt", "Invalid password"), texts)
        self.assertEqual(after["c5.txt"], plain["b01.txt"])
        self.assertEqual(texts[-1], "7 of 11 files were unkelved.")

    def test_an_empty_password_ends_the_run(self):
        files = {"f%d" % i: mixed(20000, i) for i in range(8)}
        rows, status, after = self.both_runs(files, ["+k", "f*"], keys="\r")
        self.assertEqual(status, 1)
        self.assertEqual(after, files)
        self.assertIn(("Please enter a valid password!", 0x0C), rows)

    def test_names_beside_each_other(self):
        """A file and the user's own files under its side names."""
        files = {name: mixed(300000, i) for i, name in
                 enumerate(["x", "x.bak", "x.qtx", "x.$$$", "y", "y.qtx", "$$$$$.$$$", "z"])}
        for args in (["+k", "*"], ["-k", "*"]):
            rows, status, after = self.both_runs(files, args)
            files = after


class Progress(ScratchCase):
    def test_the_row_belongs_to_the_next_file_to_show(self):
        # Each file operation of the test build waits, so that every large
        # file lasts longer than the row's delay on any machine.
        self.write("a", b"small")
        for i in range(3):
            self.write("big%d" % i, mixed(8 << 20, i))
        term = run(["+k", "*"], self.dir, keys=PASSWORD + "\r", seam=seam_environment(delay_ms=SLOW_OPERATION_MS))
        self.assertEqual(term.status, 0)
        rows = [text for text, _ in term.rows() if text]
        self.assertEqual(rows[-5:-1], [status_line(name, "OK") for name in ("a", "big0", "big1", "big2")])
        self.assertFalse(any("%" in text for text in rows), rows)
        if windows_build():
            return  # wine's console redraws the rows; the bytes are checked on the POSIX build
        raw = bytes(term.raw)
        # Each file's percentages rise, and show only once the file before it
        # has its status line.
        for i in range(3):
            name = b"big%d" % i
            shown = [(m.start(), int(m.group(1))) for m in re.finditer(rb"\r" + name + rb" +([0-9]+)%", raw)]
            self.assertTrue(shown or i > 0, "no progress shown")
            self.assertEqual([p for _, p in shown], sorted(p for _, p in shown))
            before = raw.find(status_line("big%d" % (i - 1) if i else "a", "OK").encode())
            own = raw.find(status_line("big%d" % i, "OK").encode())
            self.assertTrue(all(before < at < own for at, _ in shown), name)


class ManyFiles(ScratchCase):
    def make_files(self, count, size):
        self.names = ["f%04d" % i for i in range(count)]
        self.plain = {name: mixed(size, i) for i, name in enumerate(self.names)}
        for name, data in self.plain.items():
            self.write(name, data)
        status, _ = run_piped(["+k", "f*"], self.dir, PASSWORD.encode() + b"\n")
        self.assertEqual(status, 0)
        self.kelved = self.listing()

    def lay_out(self, files):
        for name, data in files.items():
            self.write(name, data)

    def check_interrupted(self, lines, start, done, what):
        """Every file whole with nothing beside it; one line for each file
        started, in name order with none missing between them, that says
        which form it is in; the files after them untouched."""
        files = self.listing()
        self.assertEqual(sorted(files), self.names, what + ": a side file is left")
        statuses = [line for line in lines if line[:5] in start]
        self.assertEqual([line[:5] for line in statuses], self.names[:len(statuses)], what)
        for line in statuses:
            name, result = line[:5], line[50:]
            self.assertIn(result, ("OK", "Interrupted"), what)
            self.assertEqual(files[name], done[name] if result == "OK" else start[name], what + ": " + line)
        for name in self.names[len(statuses):]:
            self.assertEqual(files[name], start[name], what + ": " + name + " never started")

    @unittest.skipIf(windows_build(), "Windows has no POSIX signals; Ctrl+C is tested below")
    def test_signals_at_many_points(self):
        self.make_files(48, 1 << 20)
        runs = [("+k", self.plain, self.kelved, [0.02, 0.1, 0.25, 0.4]),
                ("-k", self.kelved, self.plain, [0.01, 0.03, 0.06, 0.1])]
        for operation, start, done, delays in runs:
            for number in (signal.SIGINT, signal.SIGTERM):
                for delay in delays:
                    what = "%s %s after %.2f s" % (operation, signal.Signals(number).name, delay)
                    self.lay_out(start)
                    status, lines = run_signalled([operation, "f*"], self.dir, PASSWORD.encode() + b"\n", delay,
                                                  number)
                    if status == 0:
                        self.assertEqual(self.listing(), done, what)
                        continue
                    self.assertEqual(status, -number, what)
                    self.check_interrupted(lines, start, done, what)

    def test_ctrl_c_at_many_points(self):
        """Through a real terminal, as a person presses it; on the Windows
        build the console's Ctrl+C event."""
        self.make_files(32, 1 << 20)
        runs = [("+k", self.plain, self.kelved, [0.05, 0.15, 0.3]),
                ("-k", self.kelved, self.plain, [0.01, 0.04, 0.08])]
        for operation, start, done, delays in runs:
            for delay in delays:
                what = "%s after %.2f s" % (operation, delay)
                self.lay_out(start)
                term = Terminal([operation, "f*"], self.dir)
                term.type_at_prompt(PASSWORD + "\r")
                time.sleep(delay)
                term.type("\x03")
                term.finish()
                self.assertEqual(term.mode_after, term.mode_before, what)
                lines = [text[2:] if text.startswith("^C") else text for text, _ in term.rows()]
                if any(line.endswith((" kelved.", " unkelved.")) for line in lines):
                    self.assertEqual(self.listing(), done, what)  # the key came after the end
                    continue
                if not windows_build():
                    self.assertEqual(term.status, -signal.SIGINT, what)
                self.check_interrupted(lines, start, done, what)

    def peak_resident(self, args, one_cpu=False):
        """The program's own largest resident set, in bytes: started by
        posix_spawn, which shares the interpreter's memory until the program
        runs rather than copying it, so none of it is counted. With
        `one_cpu`, on one CPU, and so on one worker."""
        measure = ("import os, sys\n"
                   + ("os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n" if one_cpu else "")
                   + "pid = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ)\n"
                   "_, status, usage = os.wait4(pid, 0)\n"
                   "print(os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024)\n")
        argv = command(args)
        done = subprocess.run([sys.executable, "-c", measure, shutil.which(argv[0])] + argv[1:], cwd=self.dir,
                              input=PASSWORD.encode() + b"\n", stdout=subprocess.PIPE, check=True)
        status, peak = done.stdout.split()[-2:]
        self.assertEqual(int(status), 0, args)
        return int(peak)

    @unittest.skipIf(windows_build(), "the resident set of a POSIX process")
    @unittest.skipIf(os.environ.get("TESSALOC_SANITIZED") == "ON", "the sanitizers' own memory")
    def test_memory_stays_bounded(self):
        # Files of 4 MiB and more are compressed on the CPUs' lanes, each
        # allowed 8 MiB for its segments.
        lanes = min(len(os.sched_getaffinity(0)), 32)
        for count, size, bound in ((2000, 4096, 64 << 20), (16, 8 << 20, max(64, 16 + 8 * lanes) << 20)):
            shutil.rmtree(self.dir)
            os.mkdir(self.dir)
            self.make_files(count, size)
            self.lay_out(self.plain)
            for args in (["+k", "-m=999999", "f*"], ["-k", "-m=999999", "f*"]):
                peak = self.peak_resident(args)
                self.assertLess(peak, bound, (count, args))
            self.assertEqual(self.listing(), self.plain)

    @unittest.skipIf(windows_build(), "the resident set of a POSIX process")
    @unittest.skipIf(os.environ.get("TESSALOC_SANITIZED") == "ON", "the sanitizers' own memory")
    def test_memory_is_flat_in_the_number_of_files(self):
        """What a run keeps for each file (its path, its status until shown)
        is a few dozen bytes: 20,000 files take hardly more than ten. On one
        worker, since how many of several workers get one of ten files, and
        so make their buffers, depends on the machine's speed."""
        peaks = {}
        for count in (10, 20000):
            shutil.rmtree(self.dir)
            os.mkdir(self.dir)
            for i in range(count):
                self.write("f%05d" % i, mixed(1024, i))
            peaks[count] = self.peak_resident(["+k", "f*"], one_cpu=True)
        self.assertLess(peaks[20000], 16 << 20, peaks)
        self.assertLess(peaks[20000] - peaks[10], 2 << 20, peaks)


if __name__ == "__main__":
    unittest.main()
