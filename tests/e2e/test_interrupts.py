"""Interrupts while files are kelved and unkelved: each file ends wholly plain
or wholly kelved with nothing beside it, the screen is true about the file in
hand, the terminal is as it was, and the program ends by the signal."""

import collections
import os
import signal
import subprocess
import time
import unittest

from support import ScratchCase, status_line
from terminal import (BRIGHT_GREEN, BRIGHT_RED, Terminal, command, read_trace, run_piped, run_signalled, seam_environment,
                      wait_for_file, windows_build)
from test_kelve import mixed

PASSWORD = b"interrupted\n"


class Interrupts(ScratchCase):
    NAMES = ["a.bin", "b.bin"]

    def make_files(self, size):
        self.plain = {name: mixed(size, seed) for seed, name in enumerate(self.NAMES)}
        for name, data in self.plain.items():
            self.write(name, data)
        status, _ = run_piped(["+k", "?.bin"], self.dir, PASSWORD)
        self.assertEqual(status, 0)
        self.kelved = {name: self.read(name) for name in self.NAMES}

    def lay_out(self, forms):
        for name in self.NAMES:
            self.write(name, forms[name])

    def check_files(self, lines):
        """Each file is wholly in one form, and its status line, if any, says which."""
        files = self.listing()
        self.assertEqual(sorted(files), self.NAMES, "side file left behind")
        for name in self.NAMES:
            self.assertIn(files[name], (self.plain[name], self.kelved[name]), name)
        return files

    @unittest.skipIf(windows_build(), "Windows has no POSIX signals; Ctrl+C is tested below")
    def test_each_signal_at_many_points(self):
        self.make_files(12 << 20)
        # Unkelving is several times faster than kelving.
        runs = [("+k", self.plain, self.kelved, [0.05, 0.2, 0.35, 0.5, 0.65, 0.8]),
                ("-k", self.kelved, self.plain, [0.005, 0.02, 0.05, 0.08, 0.12])]
        for operation, start, done, delays in runs:
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
                for delay in delays:
                    what = "%s %s after %.3f s" % (operation, signal.Signals(number).name, delay)
                    self.lay_out(start)
                    status, lines = run_signalled([operation, "?.bin"], self.dir, PASSWORD, delay, number)
                    files = self.check_files(lines)
                    statuses = [line for line in lines if line[:5] in self.NAMES]
                    summary = any(line.endswith(" kelved.") or line.endswith(" unkelved.") for line in lines)
                    if status == 0 or summary:
                        # The signal came after the last file, or after the end.
                        self.assertIn(status, (0, -number), what)
                        self.assertEqual(files, done, what)
                        continue
                    self.assertEqual(status, -number, what)
                    for line in statuses:
                        name, result = line[:5], line[50:]
                        expected = done[name] if result == "OK" else start[name]
                        self.assertIn(result, ("OK", "Interrupted"), what)
                        self.assertEqual(files[name], expected, what + ": " + line)
                    # Files the run never reached are as they were.
                    for name in self.NAMES[len(statuses):]:
                        self.assertEqual(files[name], start[name], what)

    @unittest.skipIf(windows_build(), "Windows has no POSIX signals")
    def test_output_going_away(self):
        """As with `| head`: the run stops at the next file and ends by SIGPIPE."""
        self.make_files(12 << 20)
        # One file at a time, and the first one held at its first operation
        # until the output has gone, whatever the machine's speed.
        marker = self.dir + ".paused"
        seam = seam_environment(pause_at=1, pause_file=marker)
        for operation, start, done in [("+k", self.plain, self.kelved), ("-k", self.kelved, self.plain)]:
            self.lay_out(start)
            process = subprocess.Popen(["taskset", "-c", "0"] + command([operation, "?.bin"], seam=seam), cwd=self.dir,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       env=dict(os.environ, **seam))
            process.stdin.write(PASSWORD)
            process.stdin.close()
            wait_for_file(marker, process)
            process.stdout.read(1)
            process.stdout.close()
            os.remove(marker)
            self.assertEqual(process.wait(timeout=300), -signal.SIGPIPE, operation)
            files = self.check_files([])
            # At most the file in hand was finished; none is half done.
            self.assertNotEqual(files, done, operation)

    @unittest.skipIf(windows_build(), "Windows has no POSIX signals")
    def test_sigterm_while_files_wait_ends_the_run(self):
        """SIGTERM while one file waits for the folder's shared temporary
        name, which another holds until its group's replace, and while files
        wait for their group's commit: each run ends by the signal, every
        file whole in the form its line gives, and nothing beside any file."""
        marker = self.dir + ".paused"
        trace = self.dir + ".trace"
        shared = {name: b"text " + name.encode() for name in ("a", "b", "c")}
        sides = {name + suffix: b"" for name in shared for suffix in (".qtx", ".$$$")}
        grouped = {"g%d.txt" % i: mixed(3000 + 100 * i, i) for i in range(8)}
        for plain, others, mask in [(shared, sides, "?"), (grouped, {}, "g*.txt")]:
            for name in os.listdir(self.dir):
                os.remove(self.path(name))
            for name, data in dict(plain, **others).items():
                self.write(name, data)
            status, _ = run_piped(["+k", mask], self.dir, PASSWORD, seam=seam_environment(trace=trace, count_run=True))
            self.assertEqual(status, 0)
            kelved = {name: self.read(name) for name in plain}
            renames = [number for number, name in read_trace(trace) if name == "rename"]
            os.remove(trace)
            for name, data in dict(plain, **others).items():
                self.write(name, data)
            # The group's first replace waits, with the files behind it
            # complete or waiting for the name that it holds.
            seam = seam_environment(pause_at=renames[1], pause_file=marker, count_run=True)
            process = subprocess.Popen(command(["+k", mask], seam=seam), cwd=self.dir, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=dict(os.environ, **seam))
            process.stdin.write(PASSWORD)
            process.stdin.close()
            wait_for_file(marker, process)
            process.send_signal(signal.SIGTERM)
            os.remove(marker)
            with process.stdout:
                output = process.stdout.read().decode(errors="replace").splitlines()
            self.assertEqual(process.wait(timeout=300), -signal.SIGTERM, mask)
            files = self.listing()
            self.assertEqual(sorted(files), sorted(dict(plain, **others)), mask)
            for name in plain:
                lines = [line for line in output if line.startswith(name + " ")]
                done = lines == [status_line(name, "OK")]
                self.assertEqual(files[name], kelved[name] if done else plain[name], (mask, name, output))

    @unittest.skipIf(windows_build(), "Windows has no POSIX signals")
    def test_an_interrupt_among_many_small_files_undoes_only_those_in_hand(self):
        """SIGINT once the workers' first status line is out, over 300 small
        files: the files shown are the first ones, each "OK" file is kelved,
        and only files still being read or written are undone (at most one a
        worker, eight), never one whose new form was complete, nor one that
        started after the signal. Whenever the signal lands, that holds."""
        plain = {"s%03d" % i: mixed(20000, i) for i in range(300)}
        for name, data in plain.items():
            self.write(name, data)
        status, _ = run_piped(["+k", "s*"], self.dir, PASSWORD)
        self.assertEqual(status, 0)
        kelved = {name: self.read(name) for name in plain}
        for name, data in plain.items():
            self.write(name, data)
        process = subprocess.Popen(command(["+k", "s*"]), cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        process.stdin.write(PASSWORD)
        process.stdin.close()
        lines = []
        done = 0
        with process.stdout:
            for line in process.stdout:
                lines.append(line.decode(errors="replace").rstrip("\n"))
                done += lines[-1].endswith(" OK")
                # The first file runs alone, before the workers start.
                if done == 2 and lines[-1].endswith(" OK"):
                    process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=300), -signal.SIGINT)
        shown = [(line[:4], line[50:]) for line in lines if line[:1] == "s" and line[4:5] == " "]
        self.assertEqual([name for name, _ in shown], sorted(plain)[:len(shown)])
        self.assertLessEqual(len([1 for _, verdict in shown if verdict == "Interrupted"]), 8, lines)
        self.assertEqual(self.listing(), {name: kelved[name] if (name, "OK") in shown else plain[name] for name in plain})

    def test_an_interrupt_once_the_new_form_is_complete_commits_the_file(self):
        """An interrupt once the pass has written its last byte, before the
        replace has begun: the new form is complete, so the file is
        committed and says so, and the run still ends by the signal. The
        test build raises it there, found from a trace of the same run."""
        self.make_files(1 << 20)
        trace = self.dir + ".trace"
        for operation, start, done in [("+k", self.plain, self.kelved), ("-k", self.kelved, self.plain)]:
            self.lay_out(start)
            status, _ = run_piped([operation, "a.bin"], self.dir, PASSWORD, seam=seam_environment(trace=trace))
            self.assertEqual(status, 0)
            operations = read_trace(trace)
            os.remove(trace)
            last_write = max(number for number, name in operations if name == "write")
            self.assertEqual(operations[last_write][1], "sync", "the replace begins by flushing the new form")
            self.lay_out(start)
            term = Terminal([operation, "a.bin"], self.dir, seam=seam_environment(interrupt_at=last_write))
            term.type_at_prompt(PASSWORD.decode().rstrip("\n") + "\r")
            term.finish()
            if not windows_build():
                self.assertEqual(term.status, -signal.SIGINT, operation)
            self.assertEqual(term.rows()[-1], (status_line("a.bin", "OK"), BRIGHT_GREEN), operation)
            self.assertEqual(self.listing(), dict(start, **{"a.bin": done["a.bin"]}), operation)

    def test_an_interrupt_within_a_group_commits_its_complete_files(self):
        """Four files: the first alone, then three committed as one group. An
        interrupt as the group's first file is replaced: the files of the
        group are complete, so the commit goes on, every file is done and
        says so, and the run still ends by the signal.

        How files fall into groups depends on how fast they come, as a group
        waits a while for more to join it. So a traced run must have grouped
        the last three together, and the interrupted run counts only when the
        operations before the interrupt are the traced run's (among them the
        folder flushes, which only a group's commit makes), in whatever order
        the files' own came; either is tried again, with the files laid out
        anew, when it did not."""
        names = ["a.bin", "b.bin", "c.bin", "d.bin"]
        plain = {name: mixed(20000 + 1000 * seed, seed) for seed, name in enumerate(names)}
        trace = self.dir + ".trace"

        def kinds(operations):
            return collections.Counter(name for _, name in operations)

        def traced():
            operations = read_trace(trace)
            os.remove(trace)
            return operations, [number for number, name in operations if name == "rename"]

        for _ in range(10):
            for name, data in plain.items():
                self.write(name, data)
            status, _ = run_piped(["+k", "?.bin"], self.dir, PASSWORD, seam=seam_environment(trace=trace, count_run=True))
            self.assertEqual(status, 0)
            kelved = {name: self.read(name) for name in names}
            operations, renames = traced()
            self.assertEqual(len(renames), 4)
            # A group flushes its folder before its renames and after them,
            # so the last three went as one group when no folder flush came
            # between their renames.
            if "sync-directory" in [name for number, name in operations if renames[1] < number < renames[3]]:
                continue
            for name, data in plain.items():
                self.write(name, data)
            term = Terminal(["+k", "?.bin"], self.dir,
                            seam=seam_environment(trace=trace, interrupt_at=renames[1], count_run=True))
            term.type_at_prompt(PASSWORD.decode().rstrip("\n") + "\r")
            term.finish()
            interrupted, _ = traced()
            if interrupted[renames[1] - 1:renames[1]] == [(renames[1], "rename")] and \
                    kinds(interrupted[:renames[1]]) == kinds(operations[:renames[1]]):
                break
        else:
            self.fail("no pair of runs grouped the files alike")
        if not windows_build():
            self.assertEqual(term.status, -signal.SIGINT)
        rows = [row for row in term.rows() if row[0].endswith(("OK", "Interrupted"))]
        self.assertEqual(rows, [(status_line(name, "OK"), BRIGHT_GREEN) for name in names])
        self.assertEqual(self.listing(), kelved)

    def test_ctrl_c_in_the_middle_of_a_large_file(self):
        """Through a real terminal, as a person presses it; on the Windows build
        the console's Ctrl+C event."""
        self.make_files(32 << 20)
        runs = [("+k", self.plain, self.kelved, [0.1, 0.4, 0.8]), ("-k", self.kelved, self.plain, [0.02, 0.1])]
        for operation, start, done, delays in runs:
            for delay in delays:
                what = "%s after %.2f s" % (operation, delay)
                self.lay_out(start)
                term = Terminal([operation, "?.bin"], self.dir)
                term.expect("Enter Password: ")
                term.type_at_prompt(PASSWORD.decode().rstrip("\n") + "\r")
                time.sleep(delay)
                term.type("\x03")
                term.finish()
                self.assertEqual(term.mode_after, term.mode_before, what)
                files = self.check_files([])
                statuses = [(text[2:] if text.startswith("^C") else text, colours)
                            for text, colours in term.rows() if text.lstrip("^C")[:5] in self.NAMES]
                if files == done and statuses and statuses[-1][0].endswith("OK") and len(statuses) == 2:
                    continue  # the key came after the end
                # Wine does not pass on the status of a program ended by Ctrl+C.
                if not windows_build():
                    self.assertEqual(term.status, -signal.SIGINT, what)
                # The screen ends with the file in hand: undone, or finished.
                text, colours = statuses[-1]
                name, result = text[:5], text[50:]
                self.assertIn(result, ("Interrupted", "OK"), what)
                self.assertEqual(files[name], start[name] if result == "Interrupted" else done[name], what)
                if result == "Interrupted":
                    self.assertEqual(text, status_line(name, "Interrupted"), what)
                    self.assertIn(BRIGHT_RED, colours if isinstance(colours, tuple) else (colours,), what)


if __name__ == "__main__":
    unittest.main()
