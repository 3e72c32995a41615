"""The usage, license and version screens on an 80-column terminal, line by
line with their colours, with and without the executable's version data."""

import os
import shutil
import subprocess
import unittest

from support import ScratchCase
from terminal import (BRIGHT_CYAN, BRIGHT_RED, CYAN, DARK_YELLOW, DEFAULT, GREEN, executable, program_name,
                      run)

COPYRIGHT = "Copyright (C) 2026 Quorbin Software"
VERSION_LINE = "Version 1.01"
COMMENTS = "December 22, 2026"
WEB = "www.example.com"


def centred(text, width=80):
    pad = (width - len(text)) // 2 - 1
    return (" " * pad if pad >= 1 else "") + text


def banner(copyright=COPYRIGHT, version=VERSION_LINE, comments=COMMENTS):
    def shown(text):
        text = centred(text).rstrip()
        return (text, DARK_YELLOW if text else None)
    return [("", None), shown("Quorbin Tessaloc"), shown(copyright),
            shown(version + " " * 15 + WEB + " " * 15 + comments)]


# Grey (0x07) is the start-up colour, which the terminal shows as its default.
USAGE = [
    ("", None),
    ("Syntax:", BRIGHT_CYAN),
    ("  %s [-vl] <+k|-k|-t> [-r] [-m=memsize] [--] file..." % program_name(), DEFAULT),
    ("", None),
    ("Options:", BRIGHT_CYAN),
    ("  -v            Displays version number", DEFAULT),
    ("  -l            Displays software license", DEFAULT),
    ("", None),
    ("Commands:", BRIGHT_CYAN),
    ("  +k            Kelves the specified file", DEFAULT),
    ("  -k            Unkelves the specified kelved file", DEFAULT),
    ("  -t            Tests the specified kelved file without changing it", DEFAULT),
    ("  -r            Takes the files in the folders below as well", DEFAULT),
    ("  -m=memsize    Sets the used memory size to `memsize'", DEFAULT),
    ("  --            Ends the options: the names after it may begin with - or +", DEFAULT),
    ("  file          File to (un)kelve", DEFAULT),
    ("", None),
    ("", None),
]

LICENSE = [
    ("", None),
    ("   Tessaloc is free software under the MIT licence: you may use, copy,", DEFAULT),
    ("   modify and distribute it, with or without changes, at no charge.", DEFAULT),
    ("", None),
    ("   The copyright notice and the licence text must stay with every copy", DEFAULT),
    ("   or substantial part of the program.", DEFAULT),
    ("   The program comes without any warranty, express or implied; its", DEFAULT),
    ("   authors are not liable for any claim or damage arising from its use.", DEFAULT),
    ("", None),
    ("   You should have received a copy of the licence (LICENSE) along", DEFAULT),
    ("   with this program.", DEFAULT),
    ("   If not, visit one of the following pages:", DEFAULT),
    ("", None),
    ("       https://www.example.com/", CYAN),
    ("       https://www.example.com/products/", CYAN),
    ("", None),
    ("   Technical Support Team       Online Feedback Form", GREEN),
    ("   <support@example.com>        <https://www.example.com/contact/>", GREEN),
]


def version_screen(version=VERSION_LINE, copyright=COPYRIGHT):
    return [("", None), (("Quorbin Tessaloc - " + version).rstrip(), DEFAULT),
            ("Encryption Library Version 1.01", DEFAULT),
            (copyright, DEFAULT if copyright else None), ("", None), ("", None)]


class Screens(ScratchCase):
    def screen(self, args):
        term = run(args, self.dir, cols=80)
        self.assertEqual(term.status, 0 if not args or args[0][1:2] in "lv" else 2)
        self.assertTrue(term.ends_in_default_colours())
        return term.rows()

    def test_usage_with_no_arguments(self):
        self.assertEqual(self.screen([]), banner() + USAGE)

    def test_version(self):
        self.assertEqual(self.screen(["-v"]), version_screen())

    def test_license(self):
        self.assertEqual(self.screen(["-l"]), banner() + LICENSE)

    def test_argument_error_then_usage(self):
        self.assertEqual(self.screen(["+q", "a.txt"]),
                         [('Invalid switch: "+q"', BRIGHT_RED)] + banner() + USAGE)
        # A switch that begins like a command but names none, before any search.
        self.assertEqual(self.screen(["+kelve", "c.txt"]),
                         [('Invalid switch: "+kelve"', BRIGHT_RED)] + banner() + USAGE)

    def test_screen_longer_than_the_window_scrolls_a_row_per_line(self):
        term = run([], self.dir, cols=80, rows=10)
        # The last nine lines stay in view, with the cursor on the bottom row.
        self.assertEqual(term.screen.cursor.y, 9)
        self.assertEqual(term.rows(), (banner() + USAGE)[-9:])

    def test_banner_is_centred_on_the_terminal_width(self):
        term = run([], self.dir, cols=100)
        self.assertEqual(term.rows()[1], (" " * 41 + "Quorbin Tessaloc", DARK_YELLOW))


@unittest.skipIf(os.environ.get("TESSALOC_RUNNER") or not shutil.which("objcopy"),
                 "removing the version data needs a native ELF executable and objcopy")
class WithoutVersionData(ScratchCase):
    def setUp(self):
        super().setUp()
        self.stripped = self.path("tessaloc-stripped")
        subprocess.run(["objcopy", "--remove-section=.tessaloc_version", executable(), self.stripped],
                       check=True)
        os.environ["TESSALOC_EXE_SAVED"] = executable()
        os.environ["TESSALOC_EXE"] = self.stripped

    def tearDown(self):
        os.environ["TESSALOC_EXE"] = os.environ.pop("TESSALOC_EXE_SAVED")
        super().tearDown()

    def test_screens_show_empty_fields(self):
        self.assertEqual(run(["-v"], self.dir).rows(), version_screen(version="Version ", copyright=""))
        rows = run([], self.dir).rows()
        self.assertEqual(rows[:4], banner(copyright="", version="Version ", comments=""))
        self.assertEqual(rows[4:], USAGE)


if __name__ == "__main__":
    unittest.main()
