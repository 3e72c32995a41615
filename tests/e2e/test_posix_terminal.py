"""At a POSIX terminal: what the shell hands over, late options, names on the
status line, and the colour conventions."""

import os
import re
import shlex
import subprocess
import termios
import unicodedata
import unittest

from support import ScratchCase, status_line
from terminal import (BRIGHT_GREEN, BRIGHT_RED, Terminal, command, executable, program_name, run, run_piped,
                      windows_build)
from test_kelve import SIGNATURE

PASSWORD = "posix"


@unittest.skipIf(windows_build(), "the POSIX program's own conventions")
class PosixTerminal(ScratchCase):
    def test_unquoted_mask_kelves_every_file_the_shell_hands_over(self):
        for name in ("a.txt", "b.txt", "c.txt"):
            self.write(name, "text of " + name)
        term = run([], self.dir, keys=PASSWORD + "\r",
                   argv=["/bin/sh", "-c", shlex.quote(executable()) + " +k *.txt"], kelving=True)
        screen = term.text()
        self.assertIn("3 files have been found!", screen)
        for name in ("a.txt", "b.txt", "c.txt"):
            self.assertIn(status_line(name, "OK"), screen)
        self.assertIn("3 of 3 files were kelved.", screen)
        self.assertEqual(term.status, 0)

    def test_names_cannot_drive_the_terminal(self):
        """Every control character in the output is the program's own: a
        name's control characters show as `?`, at a terminal and in a pipe,
        and each such file is processed like any other."""
        names = [b"\x1b]0;PWNED\x07.txt", b"\x1b[2J\x1b[31mx.txt", b"cr\rname.txt", b"lf\nname.txt",
                 b"del\x7f.txt", b"c1\xc2\x9b31m.txt", b"raw\x9b31m.txt"]
        shown = ["?]0;PWNED?.txt", "?[2J?[31mx.txt", "cr?name.txt", "lf?name.txt", "del?.txt", "c1?31m.txt",
                 "raw?31m.txt"]
        for name in names:
            with open(os.path.join(os.fsencode(self.dir), name), "wb") as f:
                f.write(b"text of " + name)
        own = re.compile(rb"\x1b\[[0-9;]*[mK]")
        control = re.compile(rb"[\x00-\x07\x0b-\x0c\x0e-\x1f\x7f]|\xc2[\x80-\x9f]|\x1b")
        term = run(["+k", "*.txt"], self.dir, keys=PASSWORD + "\r", env={"LC_ALL": "C.UTF-8"})
        self.assertEqual(term.status, 0)
        self.assertIsNone(control.search(own.sub(b"", bytes(term.raw))), bytes(term.raw))
        texts = [text for text, _ in term.rows()]
        for text in shown:
            self.assertIn(status_line(text, "OK"), texts)
        self.assertEqual(texts[-1], "7 of 7 files were kelved.")
        # Through a pipe, bytes that are no UTF-8 stay as they are; control
        # characters still do not.
        status, out = run_piped(["-k", "*.txt"], self.dir, PASSWORD.encode() + b"\n", env={"LC_ALL": "C.UTF-8"})
        self.assertEqual(status, 0)
        self.assertIsNone(control.search(out), out)
        self.assertIn(status_line("raw\x9b31m.txt", "OK").encode("latin-1"), out)
        for name in names:
            with open(os.path.join(os.fsencode(self.dir), name), "rb") as f:
                self.assertEqual(f.read(), b"text of " + name)

    def test_wide_and_combining_names_are_padded_to_the_same_column(self):
        for name in ("日本.txt", "e\u0301.txt", "plain.txt"):
            self.write(name, "text")
        term = run(["+k", "*.txt"], self.dir, keys=PASSWORD + "\r", env={"LC_ALL": "C.UTF-8"})
        self.assertEqual(term.status, 0)
        # The terminal model keeps a combining mark in its letter's cell and a
        # wide character in one cell of two.
        texts = [unicodedata.normalize("NFC", text) for text, _ in term.rows()]
        self.assertIn(status_line("日本.txt", "OK", columns=8), texts)
        self.assertIn(unicodedata.normalize("NFC", status_line("e\u0301.txt", "OK", columns=5)), texts)
        self.assertIn(status_line("plain.txt", "OK"), texts)

    def test_output_that_cannot_be_written_is_a_failure(self):
        """`> /dev/full`: the files are processed all the same, the exit
        status is 1, and one line on standard error says why; a command-line
        error keeps its status 2."""
        self.write("a.txt", "text")
        for args, status in ((["+k", "a.txt"], 1), (["-v"], 1), (["+kx", "a.txt"], 2)):
            with open("/dev/full", "wb") as full:
                done = subprocess.run(command(args), cwd=self.dir, input=PASSWORD.encode() + b"\n", stdout=full,
                                      stderr=subprocess.PIPE, timeout=300)
            self.assertEqual(done.returncode, status, args)
            self.assertEqual(done.stderr, b"tessaloc: standard output: No space left on device\n", args)
        self.assertTrue(self.read("a.txt").startswith(SIGNATURE))

    def test_second_prompt_keeps_its_stars_with_the_output_piped(self):
        """As with `| tee log`: nothing reaches standard output between the
        two prompts, so that nothing that a pipe passes on to the terminal
        meanwhile can push the second prompt's stars down a row."""
        self.write("k.txt", "text")
        term = Terminal(["+k", "k.txt"], self.dir, stdout=subprocess.PIPE)
        os.set_blocking(term.process.stdout.fileno(), False)
        term.expect("Enter Password: ")
        before = term.process.stdout.read() or b""
        self.assertIn(b"1 file has been found!", before)
        term.type_at_prompt("pw\r", repeat=False)
        term.expect("Repeat Password: ")
        self.assertEqual(term.process.stdout.read(), None, "written between the prompts")
        term._type_keys("pw\r", "Repeat Password: ")
        term.process.wait(timeout=300)
        os.set_blocking(term.process.stdout.fileno(), True)
        after = term.process.stdout.read()
        term.process.stdout.close()
        term.finish()
        self.assertEqual(term.status, 0)
        self.assertEqual((before + after).count(b"\n\n"), 3, before + after)
        self.assertIn(b"k.txt", after)

    def test_a_wildcard_takes_only_regular_files(self):
        """A symbolic link and a FIFO beside two files: `*` finds the two;
        named without a wildcard, such an entry fails and stays."""
        self.write("a.txt", "one")
        self.write("b.txt", "two")
        os.symlink("a.txt", self.path("link"))
        os.mkfifo(self.path("fifo"))
        status, out = run_piped(["+k", "*"], self.dir, PASSWORD.encode() + b"\n")
        self.assertEqual(status, 0, out)
        self.assertIn(b"2 files have been found!", out)
        status, out = run_piped(["-k", "fifo"], self.dir, PASSWORD.encode() + b"\n")
        self.assertEqual(status, 1)
        self.assertIn(status_line("fifo", "File access error").encode(), out)
        self.assertTrue(os.path.islink(self.path("link")))

    def test_option_after_the_names_is_refused(self):
        self.write("big.txt", "text")
        before = self.listing()
        term = run(["+k", "big.txt", "-m=10001"], self.dir)
        rows = term.rows()
        self.assertEqual(rows[0], ('Options come before the file names: "-m=10001"', BRIGHT_RED))
        self.assertIn("  %s [-vl] <+k|-k|-t> [-r] [-m=memsize] [--] file..." % program_name(), term.text())
        self.assertEqual(term.status, 2)
        self.assertEqual(self.listing(), before)

    def test_no_colour_when_asked(self):
        self.write("a.txt", "text")
        for env in ({"NO_COLOR": "1"}, {"TERM": "dumb"}):
            term = run(["+k", "a.txt"], self.dir, keys=PASSWORD + "\r", env=env)
            self.assertNotIn(b"\x1b[", bytes(term.raw), env)
            self.assertIn(status_line("a.txt", "OK"), term.text())
            run(["-k", "a.txt"], self.dir, keys=PASSWORD + "\r", env=env)
        # An empty NO_COLOR asks for nothing.
        term = run(["-l"], self.dir, env={"NO_COLOR": ""})
        self.assertIn(b"\x1b[", bytes(term.raw))

    def test_long_and_utf8_names_line_up(self):
        long_name = "n" * 56 + ".txt"
        utf8_name = "caf\u00e9-cr\u00e8me.txt"
        for name in (long_name, utf8_name):
            with open(os.path.join(self.dir.encode(), name.encode()), "wb") as f:
                f.write(b"text")
        term = run(["+k", "*.txt"], self.dir, keys=PASSWORD + "\r", env={"LC_ALL": "C.UTF-8"})
        rows = {text.split(" ")[0]: (text, colour) for text, colour in term.rows() if text.endswith("OK")}
        self.assertEqual(rows[long_name], (long_name + " OK", BRIGHT_GREEN))
        # One column for each accented letter, though each is two bytes.
        self.assertEqual(rows[utf8_name], (utf8_name.ljust(50) + "OK", BRIGHT_GREEN))


@unittest.skipIf(windows_build(), "the POSIX prompt")
class PosixPrompt(ScratchCase):
    def unkelves_with(self, name, password):
        status, _ = run_piped(["-k", name], self.dir, password.encode() + b"\n")
        return status == 0

    def type_raw(self, term, prompt, keys, stars):
        """Types keys that are no characters, then checks the stars shown."""
        term.expect(prompt)
        term.type(keys)
        term.expect(prompt + "*" * stars)

    def test_prompt_shows_on_the_terminal_when_output_is_redirected(self):
        self.write("a.txt", "text")
        command = shlex.quote(executable()) + " +k a.txt > out.txt"
        term = run([], self.dir, keys="pw\r", argv=["/bin/sh", "-c", command], kelving=True)
        self.assertEqual(term.status, 0)
        self.assertIn("Enter Password: **", term.text())
        self.assertIn("Repeat Password: **", term.text())
        out = self.read("out.txt").decode()
        self.assertNotIn("Password", out)
        self.assertIn(status_line("a.txt", "OK"), out)
        self.assertTrue(self.unkelves_with("a.txt", "pw"))

    def test_terminal_keeps_its_colours_whatever_the_output(self):
        # The prompt is drawn at the terminal while the lines go elsewhere:
        # the terminal must be left in its own colours for what follows.
        for redirect in ("| cat", "> log.txt", "2>&1 | cat"):
            with self.subTest(redirect=redirect):
                self.write("g.txt", "text")
                line = shlex.quote(executable()) + " +k g.txt " + redirect + "; echo after"
                term = Terminal([], self.dir, argv=["/bin/sh", "-c", line], kelving=True)
                # Lines that go through cat may reach the terminal after the
                # prompt, which the program draws at the terminal itself:
                # the keys are typed once each prompt shows, not star by star.
                for prompt in ("Enter Password: ", "Repeat Password: "):
                    term.expect(prompt)
                    term.type("pw\r")
                self.assertEqual(term.finish(), 0)
                sgr = re.findall(rb"\x1b\[[0-9;]*m", bytes(term.raw))
                self.assertTrue(sgr)
                self.assertIn(sgr[-1], (b"\x1b[0m", b"\x1b[m"))
                rows = term.rows()
                self.assertIn(("after", "default"), rows)
                self.assertTrue(term.ends_in_default_colours())
                os.remove(self.path("g.txt"))
                if os.path.exists(self.path("log.txt")):
                    os.remove(self.path("log.txt"))

    def test_keys_that_are_no_characters(self):
        self.write("a.txt", "text")
        term = Terminal(["+k", "a.txt"], self.dir, env={"LC_ALL": "C.UTF-8"})
        for prompt in ("Enter Password: ", "Repeat Password: "):
            # One star for the two bytes of the letter, and one Backspace
            # takes both away; arrows, function keys and Ctrl+D add nothing;
            # Ctrl+U clears what was typed.
            self.type_raw(term, prompt, "\u00e9".encode(), 1)
            self.type_raw(term, prompt, b"\x7fx", 1)
            self.type_raw(term, prompt, b"\x1b[A\x1b[1;5D\x1bOP\x04", 1)
            self.type_raw(term, prompt, b"yz\x15", 0)
            self.type_raw(term, prompt, b"x\r", 1)
        self.assertEqual(term.finish(), 0, term.text())
        self.assertTrue(self.unkelves_with("a.txt", "x"))

    def test_passwords_that_differ_change_no_file(self):
        self.write("a.txt", "one")
        self.write("b.txt", "two")
        before = self.listing()
        term = run(["+k", "?.txt"], self.dir, keys="first\r", repeat="second\r")
        rows = [row for row in term.rows() if row[0]]
        self.assertEqual(rows[-1], ("The passwords do not match!", BRIGHT_RED))
        self.assertEqual(term.status, 1)
        self.assertEqual(self.listing(), before)

    def test_ctrl_z_and_fg_at_the_prompt(self):
        self.write("a.txt", "text")
        # An interactive shell with job control, without line editing of its
        # own, so that the terminal's mode is what the program leaves it.
        term = Terminal([], self.dir, argv=["bash", "--norc", "--noprofile", "--noediting", "-i"],
                        env={"PS1": "$ "})
        term.expect("$ ")
        term.type(shlex.quote(executable()) + " +k a.txt\r")
        term.expect("Enter Password: ")
        term.type("p")
        term.expect("Enter Password: *")
        term.type("\x1a")
        term.expect("Stopped")
        # While the program is stopped, the shell has the terminal as it was.
        for _ in range(50):
            term._pump(0.1)
        mode = termios.tcgetattr(term.slave)
        self.assertTrue(mode[3] & termios.ECHO and mode[3] & termios.ICANON)
        term.type("fg\r")
        # The prompt is drawn anew below the shell's lines, with its star,
        # and the password goes on.
        for _ in range(300):
            if term.text().count("Enter Password: *") >= 2:
                break
            term._pump(0.1)
        self.assertEqual(term.text().count("Enter Password: *"), 2, term.text())
        term.type("w\r")
        term.type_at_prompt("pw\r", prompt="Repeat Password: ")
        term.expect("1 file was kelved.")
        term.type("exit\r")
        term.finish()
        self.assertTrue(self.unkelves_with("a.txt", "pw"))


if __name__ == "__main__":
    unittest.main()
