"""What a person sees of the command line and the batch run: texts, colours
and exit statuses, on a terminal and with the output redirected."""

import unittest

from support import ScratchCase, status_line
from terminal import BRIGHT_GREEN, BRIGHT_RED, BRIGHT_WHITE, program_name, run, run_piped


class ConsoleLines(ScratchCase):
    def test_error_line_is_bright_red_and_colours_are_reset(self):
        term = run(["+k"], self.dir)
        self.assertEqual(term.rows(), [("Please specify a file to be (un)kelved!", BRIGHT_RED)])
        self.assertEqual(term.status, 2)
        self.assertTrue(term.ends_in_default_colours())

    def test_nothing_found(self):
        term = run(["+k", "*.none"], self.dir)
        self.assertEqual(term.rows(), [("", None), ("No files have been found!", BRIGHT_RED)])
        self.assertEqual(term.status, 1)

    def test_count_and_summary_are_bright_white_status_lines_coloured(self):
        self.write("a.txt", "plain text")
        self.write("b.txt", "more text")
        term = run(["+k", "*.txt"], self.dir, keys="pw\r")
        rows = term.rows()
        self.assertEqual(rows[:3], [("", None), ("2 files have been found!", BRIGHT_WHITE), ("", None)])
        self.assertEqual(rows[-4:], [
            (status_line("a.txt", "OK"), BRIGHT_GREEN),
            (status_line("b.txt", "OK"), BRIGHT_GREEN),
            ("", None),
            ("2 of 2 files were kelved.", BRIGHT_WHITE),
        ])
        self.assertEqual(term.status, 0)
        self.assertTrue(term.ends_in_default_colours())

    def test_failure_line_is_bright_red(self):
        self.write("a.txt", "plain text")
        term = run(["-k", "a.txt"], self.dir)
        self.assertEqual(term.rows(), [
            ("", None), ("1 file has been found!", BRIGHT_WHITE), ("", None),
            (status_line("a.txt", "Already unkelved"), BRIGHT_RED),
            ("", None), ("No files were unkelved.", BRIGHT_WHITE),
        ])
        self.assertEqual(term.status, 1)


class RedirectedOutput(ScratchCase):
    def test_same_text_without_escape_codes(self):
        self.write("a.txt", "plain text")
        status, out = run_piped(["-k", "a.txt"], self.dir)
        self.assertNotIn(b"\x1b", out)
        self.assertEqual(out.decode().splitlines(), [
            "", "1 file has been found!", "",
            status_line("a.txt", "Already unkelved"),
            "", "No files were unkelved.",
        ])
        self.assertEqual(status, 1)

    def test_usage_screen_without_escape_codes(self):
        status, out = run_piped(["/k"], self.dir)
        self.assertNotIn(b"\x1b", out)
        lines = out.decode().splitlines()
        self.assertEqual(lines[0], "The syntax of the command is incorrect!")
        self.assertIn("  %s [-vl] <+k|-k|-t> [-r] [-m=memsize] [--] file..." % program_name(), lines)
        self.assertEqual(status, 2)


if __name__ == "__main__":
    unittest.main()
