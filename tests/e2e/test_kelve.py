"""Kelving and unkelving real files through a real terminal: the screen a
person sees, the password prompt, the files left behind and the exit status."""

import os
import random
import re
import signal
import stat
import subprocess
import termios
import unittest
import zlib

from support import ScratchCase, status_line
from terminal import (BRIGHT_GREEN, BRIGHT_RED, BRIGHT_WHITE, BRIGHT_YELLOW, DEFAULT, SLOW_OPERATION_MS,
                      Terminal, command, program_name, run, run_piped, seam_environment, windows_build)

SIGNATURE = bytes([0x90, 0xB7, 0x8F, 0xB3, 0xC6, 0xE7])


def mixed(size, seed):
    rng = random.Random(seed)
    out = bytearray()
    text = b"The quick brown fox jumps over the lazy dog. "
    while len(out) < size:
        kind = rng.randrange(3)
        run_length = rng.randrange(1, 5000)
        if kind == 0:
            out += (text * (run_length // len(text) + 1))[:run_length]
        elif kind == 1:
            out += bytes([rng.randrange(256)]) * run_length
        else:
            out += rng.randbytes(run_length)
    return bytes(out[:size])


def unscramble(body, p, q, block_size):
    """The scrambler undone, as the file format defines it."""
    out = bytearray(body)
    a, b = p, q
    for start in range(0, len(out), block_size):
        for j in range(1, min(block_size, len(out) - start) + 1):
            a = (a - 1) % 256
            b = (b + 1) % 256
            i = start + j - 1
            out[i] = (out[i] + a) % 256 if j % 2 else (out[i] - b) % 256
    return bytes(out)


class KelveScreens(ScratchCase):
    def test_single_file_kelve_screen(self):
        self.write("a.txt", "a plain text file\n")
        term = run(["+k", "a.txt"], self.dir, keys="abcd\x7fe\r")
        rows = term.rows()
        self.assertEqual(rows, [
            ("", None),
            ("1 file has been found!", BRIGHT_WHITE),
            ("", None),
            ("Enter Password: ****", (BRIGHT_YELLOW, DEFAULT)),
            ("", None),
            ("Repeat Password: ****", (BRIGHT_YELLOW, DEFAULT)),
            ("", None),
            (status_line("a.txt", "OK"), BRIGHT_GREEN),
            ("", None),
            ("1 file was kelved.", BRIGHT_WHITE),
        ])
        self.assertEqual(term.status, 0)
        self.assertTrue(term.ends_in_default_colours())
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.txt"])
        self.assertTrue(self.read("a.txt").startswith(SIGNATURE))
        # The erased character is not part of the password.
        wrong = run(["-k", "a.txt"], self.dir, keys="abcd\r")
        self.assertEqual(wrong.rows()[5], (status_line("a.txt", "Invalid password"), BRIGHT_RED))
        right = run(["-k", "a.txt"], self.dir, keys="abce\r")
        self.assertEqual(right.status, 0)
        self.assertEqual(self.read("a.txt"), b"a plain text file\n")

    def test_long_file_shows_its_progress_then_its_status(self):
        # Each file operation of the test build waits, so that the pass lasts
        # longer than the row's delay on any machine.
        self.write("big.bin", mixed(8 << 20, 64))
        term = run(["+k", "big.bin"], self.dir, keys="pw\r", seam=seam_environment(delay_ms=SLOW_OPERATION_MS))
        self.assertEqual(term.status, 0)
        rows = [row for row in term.rows() if row[0]]
        self.assertIn((status_line("big.bin", "OK"), BRIGHT_GREEN), rows)
        self.assertFalse(any("%" in text for text, _ in rows), rows)
        if not windows_build():
            # The console program's output is redrawn by wine's console; the
            # percentages themselves are checked on the POSIX build.
            shown = re.findall(rb"\rbig\.bin +([0-9]+)%", bytes(term.raw))
            self.assertTrue(shown, "no progress shown")
            self.assertEqual([int(p) for p in shown], sorted(int(p) for p in shown))
        # Nothing of it reaches an output that is no terminal.
        status, out = run_piped(["-k", "big.bin"], self.dir, b"pw\n")
        self.assertEqual(status, 0)
        status, out = run_piped(["+k", "big.bin"], self.dir, b"pw\n")
        self.assertEqual(status, 0)
        self.assertNotIn(b"%", out)

    def test_every_name_given_is_processed_and_an_option_after_them_is_refused(self):
        """On both builds: cmd expands no masks, so a Windows user lists names."""
        for name in ("a.txt", "b.txt", "c.txt"):
            self.write(name, "text of " + name)
        term = run(["+k", "a.txt", "b.txt", "c.txt"], self.dir, keys="pw\r")
        texts = [text for text, _ in term.rows()]
        self.assertIn("3 files have been found!", texts)
        for name in ("a.txt", "b.txt", "c.txt"):
            self.assertIn(status_line(name, "OK"), texts)
            self.assertTrue(self.read(name).startswith(SIGNATURE), name)
        self.assertEqual(texts[-1], "3 of 3 files were kelved.")
        self.assertEqual(term.status, 0)
        before = self.listing()
        term = run(["-k", "b.txt", "-k"], self.dir)
        self.assertEqual(term.rows()[0], ('Options come before the file names: "-k"', BRIGHT_RED))
        self.assertIn("  %s [-vl] <+k|-k|-t> [-r] [-m=memsize] [--] file..." % program_name(), term.text())
        self.assertEqual(term.status, 2)
        self.assertEqual(self.listing(), before)

    def test_the_programs_own_streams_are_passed_over(self):
        """`> log.txt` and `< pw.txt` in the folder: no line for them, not
        counted, and the log holds the run's own output."""
        if windows_build():
            self.skipTest("wine gives no file information for a standard handle that it made from a Unix file "
                          "(GetFileInformationByHandle fails on it)")
        self.write("a.txt", "one")
        self.write("b.txt", "two")
        self.write("pw.txt", "pw\n")
        for args in (["+k", "*"], ["-k", "*"]):
            with open(self.path("log.txt"), "wb") as log, open(self.path("pw.txt"), "rb") as password:
                status = subprocess.run(command(args), cwd=self.dir, stdin=password, stdout=log,
                                        stderr=subprocess.DEVNULL, timeout=300).returncode
            self.assertEqual(status, 0, args)
            lines = self.read("log.txt").decode().splitlines()
            self.assertIn("2 files have been found!", lines)
            self.assertFalse(any("log.txt" in line or "pw.txt" in line for line in lines), lines)
            self.assertEqual(self.read("pw.txt"), b"pw\n")
        self.assertEqual(self.read("a.txt"), b"one")

    def test_piped_password_after_a_byte_order_mark(self):
        """A password file saved with a byte-order mark opens what the same
        password typed kelved; only one mark is taken off."""
        self.write("a.txt", "plain")
        term = run(["+k", "a.txt"], self.dir, keys="pw\r")
        self.assertEqual(term.status, 0)
        status, _ = run_piped(["-k", "a.txt"], self.dir, b"\xef\xbb\xbfpw\r\n")
        self.assertEqual(status, 0)
        self.assertEqual(self.read("a.txt"), b"plain")
        # A password that holds the mark itself, as an earlier version took
        # it from such a file, is given behind two.
        status, _ = run_piped(["+k", "a.txt"], self.dir, b"\xef\xbb\xbf\xef\xbb\xbfpw\n")
        self.assertEqual(status, 0)
        status, out = run_piped(["-k", "a.txt"], self.dir, b"\xef\xbb\xbfpw\n")
        self.assertIn(status_line("a.txt", "Invalid password").encode(), out)
        status, _ = run_piped(["-k", "a.txt"], self.dir, b"\xef\xbb\xbf\xef\xbb\xbfpw\n")
        self.assertEqual(status, 0)
        self.assertEqual(self.read("a.txt"), b"plain")

    def test_progress_row_never_wraps_on_a_narrow_terminal(self):
        """At 40 columns the row is cut so that its share stays in sight, and
        redrawn in place: one row, however often it is drawn."""
        self.write("zbig.txt", mixed(8 << 20, 40))
        term = run(["+k", "zbig.txt"], self.dir, keys="pw\r", cols=40,
                   seam=seam_environment(delay_ms=SLOW_OPERATION_MS))
        self.assertEqual(term.status, 0)
        self.assertEqual(sum("zbig.txt" in line for line in term.screen.display), 1, term.text())
        if not windows_build():
            shown = re.findall(rb"\r(zbig\.txt +[0-9]+%)", bytes(term.raw))
            self.assertTrue(shown, "no progress shown")
            self.assertTrue(all(len(row) <= 39 for row in shown), shown)

    def test_backspace_on_empty_password_changes_nothing(self):
        self.write("a.txt", "text")
        term = Terminal(["+k", "a.txt"], self.dir)
        term.expect("Enter Password: ")
        term.settle_prompt()
        term.type("\x7f\x7fx")
        term.expect("Enter Password: *")
        term.type("\x08\x08y\r")
        term.type_at_prompt("y\r", prompt="Repeat Password: ")
        term.finish()
        self.assertEqual(term.rows()[3], ("Enter Password: *", (BRIGHT_YELLOW, DEFAULT)))
        self.assertEqual(term.status, 0)
        status, _ = run_piped(["-k", "a.txt"], self.dir, b"y\n")
        self.assertEqual(status, 0)

    def test_terminal_mode_is_restored_after_the_prompt_and_when_the_program_is_ended_there(self):
        self.write("a.txt", "text")
        term = run(["+k", "a.txt"], self.dir, keys="pw\r")
        self.assertEqual(term.mode_after, term.mode_before)
        self.write("b.txt", "text")
        term = Terminal(["+k", "b.txt"], self.dir)
        term.expect("Enter Password: ")
        term.settle_prompt()
        term.type("p")
        term.expect("Enter Password: *")
        if windows_build():
            # Windows has no SIGTERM: a person ends a console program with
            # Ctrl+C, and wine does not pass on the status it ends with.
            term.type("\x03")
            term.finish()
        else:
            term.process.send_signal(signal.SIGTERM)
            term.finish()
            self.assertNotEqual(term.status, 0)
        self.assertEqual(term.mode_after, term.mode_before)
        self.assertTrue(term.mode_after[3] & termios.ECHO and term.mode_after[3] & termios.ICANON)
        self.assertEqual(self.read("b.txt"), b"text")

    def test_ending_the_program_at_the_prompt_leaves_the_directory_as_it_was(self):
        self.write("a.txt", "plain")
        status, _ = run_piped(["+k", "a.txt"], self.dir, b"pw\n")
        self.assertEqual(status, 0)
        before = self.listing()
        # Unkelve makes its backup before it asks for the password.
        term = Terminal(["-k", "a.txt"], self.dir)
        term.expect("Enter Password: ")
        term.type("\x03")
        term.finish()
        # Wine does not pass on the status of a program ended by Ctrl+C.
        if not windows_build():
            self.assertNotEqual(term.status, 0)
        self.assertEqual(self.listing(), before)

    def test_empty_password_is_fatal(self):
        self.write("a.txt", "one")
        self.write("b.txt", "two")
        before = self.listing()
        term = run(["+k", "*.txt"], self.dir, keys="\r")
        self.assertEqual(term.rows(), [
            ("", None), ("2 files have been found!", BRIGHT_WHITE), ("", None),
            ("Enter Password:", BRIGHT_YELLOW), ("", None),
            ("Please enter a valid password!", BRIGHT_RED),
        ])
        self.assertEqual(term.status, 1)
        self.assertEqual(self.listing(), before)

    def test_password_from_a_pipe(self):
        self.write("a.txt", "piped")
        status, out = run_piped(["+k", "a.txt"], self.dir, b"secret\n")
        self.assertEqual(status, 0)
        self.assertIn(status_line("a.txt", "OK"), out.decode())
        status, _ = run_piped(["-k", "a.txt"], self.dir, b"")
        self.assertEqual(status, 1)
        status, _ = run_piped(["-k", "a.txt"], self.dir, b"secret")
        self.assertEqual(status, 0)
        self.assertEqual(self.read("a.txt"), b"piped")


class RoundTrips(ScratchCase):
    SIZES = [0, 1, 5, 6, 7, 8, 9999, 10000, 10001, 1 << 20, 50 << 20]

    def test_every_size_and_buffer_size_comes_back(self):
        plain = {}
        for size in self.SIZES:
            name = "f%09d" % size
            plain[name] = mixed(size, size)
            self.write(name, plain[name])
        os.chmod(self.path("f000000005"), 0o600)
        os.chmod(self.path("f000000006"), 0o755)
        modes = {name: stat.S_IMODE(os.stat(self.path(name)).st_mode) for name in plain}
        for memory in ["", "-m=10001", "-m=999999"]:
            args = [memory] if memory else []
            block = int(memory[3:]) if memory else 10000
            term = run(["+k"] + args + ["f*"], self.dir, keys="round trip\r")
            self.assertEqual(term.status, 0, term.text())
            self.assertEqual(term.rows()[-1], ("11 of 11 files were kelved.", BRIGHT_WHITE))
            self.assertEqual(sorted(os.listdir(self.dir)), sorted(plain))
            for name in ["f000000000", "f000000007", "f000010001"]:
                self.check_layout(self.read(name), plain[name], block)
            term = run(["-k"] + args + ["f*"], self.dir, keys="round trip\r")
            self.assertEqual(term.status, 0, term.text())
            self.assertEqual(term.rows()[-1], ("11 of 11 files were unkelved.", BRIGHT_WHITE))
            self.assertEqual(self.listing(), plain)
            # Windows files carry no permission bits to keep.
            if not windows_build():
                for name, mode in modes.items():
                    self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), mode, name)

    def check_layout(self, kelved, plain, block):
        """8 bytes of header, 4 bytes of length, then exactly one zlib stream."""
        self.assertEqual(kelved[:6], SIGNATURE)
        container = unscramble(kelved[8:], kelved[6], kelved[7], block)
        self.assertEqual(int.from_bytes(container[:4], "little"), len(plain))
        inflater = zlib.decompressobj()
        inner = inflater.decompress(container[4:])
        self.assertTrue(inflater.eof)
        self.assertEqual(inflater.unused_data, b"")
        self.assertEqual(len(inner), len(plain))


class Failures(ScratchCase):
    def kelve(self, name, data, password):
        self.write(name, data)
        status, _ = run_piped(["+k", name], self.dir, password.encode() + b"\n")
        self.assertEqual(status, 0)

    def test_second_file_with_another_password(self):
        self.kelve("a.txt", "first", "pw")
        self.kelve("b.txt", "second", "other")
        self.kelve("c.txt", "third", "pw")
        b_before = self.read("b.txt")
        term = run(["-k", "?.txt"], self.dir, keys="pw\r")
        self.assertEqual(term.rows()[-5:], [
            (status_line("a.txt", "OK"), BRIGHT_GREEN),
            (status_line("b.txt", "Invalid password"), BRIGHT_RED),
            (status_line("c.txt", "OK"), BRIGHT_GREEN),
            ("", None),
            ("2 of 3 files were unkelved.", BRIGHT_WHITE),
        ])
        self.assertEqual(term.status, 1)
        self.assertEqual(self.read("b.txt"), b_before)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.txt", "b.txt", "c.txt"])
        self.assertEqual(self.read("a.txt"), b"first")

    def assert_fails(self, args, name, message, keys="pw\r", prompted=True):
        """Runs one failing file and checks its line and that nothing changed."""
        before = self.listing()
        times = {n: os.stat(self.path(n)).st_mtime_ns for n in before}
        term = run(args, self.dir, keys=keys if prompted else None)
        self.assertEqual(term.rows()[-3], (status_line(name, message), BRIGHT_RED), term.text())
        self.assertEqual(term.rows()[-1][0].startswith("No files were"), True)
        self.assertEqual("Enter Password:" in term.text(), prompted)
        self.assertEqual(term.status, 1)
        self.assertEqual(self.listing(), before)
        self.assertEqual({n: os.stat(self.path(n)).st_mtime_ns for n in before}, times)

    def test_read_only_files(self):
        self.write("plain.txt", "read only")
        os.chmod(self.path("plain.txt"), 0o444)
        self.assert_fails(["+k", "plain.txt"], "plain.txt", "File access error", prompted=False)
        self.kelve("kelved.txt", "kelved, then read only", "pw")
        os.chmod(self.path("kelved.txt"), 0o444)
        self.assert_fails(["-k", "kelved.txt"], "kelved.txt", "File access error", prompted=False)

    def test_kelved_file_kelved_again_and_plain_file_unkelved(self):
        self.kelve("k.txt", "kelved", "pw")
        self.assert_fails(["+k", "k.txt"], "k.txt", "Already kelved", prompted=False)
        self.write("p.txt", "plain")
        self.assert_fails(["-k", "p.txt"], "p.txt", "Already unkelved", prompted=False)

    def test_temporary_name_fallbacks(self):
        self.write("x", mixed(20000, 3))
        self.write("x.qtx", "first taken")
        term = run(["+k", "x"], self.dir, keys="pw\r")
        self.assertEqual(term.status, 0)
        self.write("x.$$$", "second taken")
        term = run(["-k", "x"], self.dir, keys="pw\r")
        self.assertEqual(term.status, 0)
        self.assertEqual(self.read("x"), mixed(20000, 3))
        self.assertEqual(self.read("x.qtx"), b"first taken")
        self.assertEqual(self.read("x.$$$"), b"second taken")
        self.assertEqual(sorted(os.listdir(self.dir)), ["x", "x.$$$", "x.qtx"])
        self.write("$$$$$.$$$", "third taken")
        self.assert_fails(["+k", "x"], "x", "Unable to create file")

    def test_existing_backup_name(self):
        self.write("x", "data")
        self.write("x.bak", "somebody's backup")
        self.assert_fails(["+k", "x"], "x", "Unable to create backup")

    def test_damaged_kelved_file_is_rolled_back(self):
        self.kelve("x", mixed(50000, 9), "pw")
        damaged = bytearray(self.read("x"))
        damaged[len(damaged) // 2] ^= 0x10
        self.write("x", bytes(damaged))
        # A time in 100 ns steps, which both file systems hold exactly.
        os.utime(self.path("x"), ns=(1_600_000_000_123_456_700, 1_600_000_000_123_456_700))
        self.assert_fails(["-k", "x"], "x", "Unable to decompress file")

    def test_damaged_large_kelved_file_is_rolled_back(self):
        """A large file is unkelved on the CPUs' lanes where enough are
        free: a bit flipped in its blocks or in its check value fails it as
        on one CPU, and leaves it as it was."""
        self.kelve("x", mixed(8 << 20, 11), "pw")
        kelved = self.read("x")
        for at in (len(kelved) // 2, len(kelved) - 2):
            damaged = bytearray(kelved)
            damaged[at] ^= 0x10
            self.write("x", bytes(damaged))
            self.assert_fails(["-k", "x"], "x", "Unable to decompress file")

    def test_mask_star_never_picks_up_the_runs_own_files(self):
        for name in ["a", "b", "c"]:
            self.write(name, name * 100)
        term = run(["+k", "*"], self.dir, keys="pw\r")
        self.assertEqual(term.rows()[1], ("3 files have been found!", BRIGHT_WHITE))
        self.assertEqual(term.rows()[-1], ("3 of 3 files were kelved.", BRIGHT_WHITE))
        self.assertEqual(sorted(os.listdir(self.dir)), ["a", "b", "c"])


if __name__ == "__main__":
    unittest.main()
