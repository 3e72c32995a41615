"""At a POSIX terminal: what the shell hands over, late options, names on the
status line, and the colour conventions."""

import os
import shlex
import unittest

from support import ScratchCase, status_line
from terminal import BRIGHT_GREEN, BRIGHT_RED, executable, program_name, run, windows_build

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

    def test_option_after_the_names_is_refused(self):
        self.write("big.txt", "text")
        before = self.listing()
        term = run(["+k", "big.txt", "-m=10001"], self.dir)
        rows = term.rows()
        self.assertEqual(rows[0], ('Options come before the file names: "-m=10001"', BRIGHT_RED))
        self.assertIn("  %s [-vl] <+k|-k> [-m=memsize] file" % program_name(), term.text())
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


if __name__ == "__main__":
    unittest.main()
