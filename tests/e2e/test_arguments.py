"""The command line as a user of a file tool meets it, on both builds at a
real terminal: a line for every argument that names nothing, `--`, the test
operation `-t`, which changes nothing, and the folders below with `-r`."""

import os
import shutil
import stat
import subprocess
import unittest

from support import ScratchCase, program_copy, status_line, unused_user
from terminal import (BRIGHT_GREEN, BRIGHT_RED, BRIGHT_WHITE, BRIGHT_YELLOW, DEFAULT, Terminal, command, run,
                      run_piped, windows_build)
from test_kelve import SIGNATURE, mixed

PASSWORD = "pass"
STARS = "*" * len(PASSWORD)
SEPARATOR = "\\" if windows_build() else "/"


def found_rows(count):
    return [("", None), ("1 file has been found!" if count == 1 else "%d files have been found!" % count,
                         BRIGHT_WHITE), ("", None)]


def prompt_rows(kelving):
    rows = [("Enter Password: " + STARS, (BRIGHT_YELLOW, DEFAULT)), ("", None)]
    if kelving:
        rows += [("Repeat Password: " + STARS, (BRIGHT_YELLOW, DEFAULT)), ("", None)]
    return rows


def summary_rows(succeeded, total, verb):
    lead = ("No files were " if succeeded == 0 else "1 file was " if succeeded == 1
            else "%d of %d files were " % (succeeded, total))
    return [("", None), (lead + verb, BRIGHT_WHITE)]


def ok(name):
    return (status_line(name, "OK"), BRIGHT_GREEN)


def failed(name, message):
    return (status_line(name, message), BRIGHT_RED)


def state(path):
    """What a test must leave as it was: the bytes, the entry, and the
    modification and change times."""
    info = os.lstat(path)
    with open(path, "rb") as f:
        return f.read(), info.st_ino, info.st_mtime_ns, info.st_ctime_ns


class EveryArgument(ScratchCase):
    def lay_out(self):
        for name in os.listdir(self.dir):
            path = self.path(name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        self.write("f.txt", "plain f")
        self.write("-x.txt", "plain x")
        os.mkdir(self.path("docs"))
        self.write("docs/in.txt", "plain in")

    def test_every_argument_is_accounted_for(self):
        # A rooted path to the file: from the drive's root on Windows, where
        # wine gives the folder the same path under the current drive.
        rooted = self.path("f.txt").replace("/", "\\") if windows_build() else self.path("f.txt")
        # (arguments, the lines before the count, the files kelved, the status)
        cases = [
            (["nosuch.txt", "f.txt"], [failed("nosuch.txt", "File not found")], ["f.txt"], 1),
            (["nosuch.txt", "other.txt"], None, [], 1),
            (["docs", "f.txt"], [failed("docs", "Is a folder")], ["f.txt"], 1),
            (["*.none", "*.txt"], [failed("*.none", "File not found")], ["-x.txt", "f.txt"], 1),
            (["--bogus", "f.txt"], [failed("--bogus", "File not found")], ["f.txt"], 1),
            (["--", "-x.txt"], [], ["-x.txt"], 0),
            (["f.txt", "-x.txt"], [], ["-x.txt", "f.txt"], 0),
            ([rooted], [], ["f.txt"], 0),
        ]
        for names, lines, kelved, status in cases:
            with self.subTest(names=names):
                self.lay_out()
                before = self.listing()
                term = run(["+k"] + names, self.dir, keys=PASSWORD + "\r" if kelved else None)
                self.assertEqual(term.status, status, term.text())
                if lines is None:
                    self.assertEqual(term.rows(), [("", None), ("No files have been found!", BRIGHT_RED)])
                else:
                    expected = ([("", None)] + lines if lines else []) + found_rows(len(kelved)) + \
                        prompt_rows(True) + [ok(name) for name in kelved] + summary_rows(len(kelved), len(kelved),
                                                                                       "kelved.")
                    self.assertEqual(term.rows(), expected)
                after = self.listing()
                self.assertEqual(sorted(after), sorted(before))
                for name, data in after.items():
                    self.assertEqual(data.startswith(SIGNATURE), name in kelved, name)

    def test_help_after_a_name_is_a_misplaced_option(self):
        # As a path, `/?` would name the files of one character in the root
        # folder, and with -r every such file on the drive.
        self.lay_out()
        before = self.listing()
        for names in (["f.txt", "/?"], ["-r", "f.txt", "/?"]):
            term = run(["+k"] + names, self.dir)
            self.assertEqual(term.rows()[0], ('Options come before the file names: "/?"', BRIGHT_RED))
            self.assertIn("Syntax:", term.text())
            self.assertEqual(term.status, 2)
        self.assertEqual(self.listing(), before)


class TestOperation(ScratchCase):
    def kelve(self, names, password=PASSWORD):
        status, out = run_piped(["+k"] + names, self.dir, (password + "\n").encode())
        self.assertEqual(status, 0, out)

    def test_each_file_gets_its_unkelves_line_and_nothing_changes(self):
        self.write("good.txt", mixed(100000, 1))
        self.write("other.txt", "kelved with another password")
        self.write("empty.txt", b"")
        self.write("large.bin", mixed(12 << 20, 2))
        self.kelve(["good.txt", "empty.txt", "large.bin"])
        self.kelve(["other.txt"], "another")
        good = self.read("good.txt")
        flipped = bytearray(good)
        flipped[len(good) // 2] ^= 0x10
        self.write("flipped.txt", bytes(flipped))
        self.write("cut.txt", good[:-3])
        self.write("plain.txt", "never kelved")
        self.write("read-only.txt", good)
        os.chmod(self.path("read-only.txt"), 0o444)
        self.write("held.txt", good)
        # Another run holds held.txt while it waits for its password, with
        # the backup it has made.
        other = Terminal(["-k", "held.txt"], self.dir)
        other.expect("Enter Password: ")
        before = {name: state(self.path(name)) for name in os.listdir(self.dir)}
        term = run(["-t", "*.txt", "*.bin"], self.dir, keys=PASSWORD + "\r")
        after = {name: state(self.path(name)) for name in os.listdir(self.dir)}
        other.type("\r")
        self.assertEqual(other.finish(), 1)
        lines = [
            failed("cut.txt", "Unable to decompress file"),
            ok("empty.txt"),
            failed("flipped.txt", "Unable to decompress file"),
            ok("good.txt"),
            failed("held.txt", "File access error"),
            ok("large.bin"),
            failed("other.txt", "Invalid password"),
            failed("plain.txt", "Already unkelved"),
            ok("read-only.txt"),
        ]
        # The password is asked for once, as for an unkelve.
        self.assertEqual(term.rows(), found_rows(9) + prompt_rows(False) + lines + summary_rows(4, 9, "tested."))
        self.assertEqual(term.status, 1)
        self.assertEqual(after, before)
        before = {name: state(self.path(name)) for name in os.listdir(self.dir)}
        # Every file would come back: the run says so.
        term = run(["-t", "good.txt", "empty.txt", "large.bin", "read-only.txt"], self.dir, keys=PASSWORD + "\r")
        self.assertEqual(term.status, 0, term.text())
        self.assertEqual(term.rows()[-1], ("4 of 4 files were tested.", BRIGHT_WHITE))
        self.assertEqual({name: state(self.path(name)) for name in os.listdir(self.dir)}, before)

    def test_a_file_under_test_is_left_alone_by_runs_that_would_change_it(self):
        self.write("a.txt", mixed(5000, 3))
        self.kelve(["a.txt"])
        before = self.listing()
        term = Terminal(["-t", "a.txt"], self.dir)
        term.expect("Enter Password: ")
        status, out = run_piped(["-k", "a.txt"], self.dir, (PASSWORD + "\n").encode())
        self.assertEqual(status, 1)
        # On Windows the unkelve may read the file beside the test, and
        # fails when it would write.
        message = "File access error" if windows_build() else "Unable to create backup"
        self.assertIn(status_line("a.txt", message).encode(), out)
        # Another test reads it beside this one.
        status, out = run_piped(["-t", "a.txt"], self.dir, (PASSWORD + "\n").encode())
        self.assertEqual(status, 0, out)
        term.type_at_prompt(PASSWORD + "\r")
        self.assertEqual(term.finish(), 0)
        self.assertIn(ok("a.txt"), term.rows())
        self.assertEqual(self.listing(), before)


class FoldersBelow(ScratchCase):
    """Three levels of folders, a hidden one, a file under two names in two
    folders, and on POSIX a linked folder and one that cannot be read."""

    def setUp(self):
        super().setUp()
        for folder in ("one", "one/two", "one/two/three", "other", ".hidden"):
            os.mkdir(self.path(folder))
        self.write("top.txt", "level 0")
        self.write("one/a.txt", "level 1")
        self.write("one/notes.doc", "not a text")
        self.write("one/two/b.txt", "level 2")
        self.write("one/two/three/c.txt", "level 3")
        self.write("one/two/twin.txt", "one file, two names")
        os.link(self.path("one/two/twin.txt"), self.path("other/twin.txt"))
        self.write(".hidden/h.txt", "hidden")
        self.locked = not windows_build()
        if self.locked:
            # Wine shows a link as the folder it leads to, and its user as
            # root reads every folder: these two are the POSIX build's.
            os.symlink("one/two", self.path("linked"))
            os.mkdir(self.path("locked"))
            self.write("locked/l.txt", "cannot be read")

    def run_as_user(self, args, keys):
        """Runs the program at a terminal; as root, as a user that no account
        has, who cannot read the locked folder."""
        if not self.locked or os.getuid() != 0:
            return run(args, self.dir, keys=keys)
        user = unused_user()
        for root, dirs, files in os.walk(self.dir):
            for name in [root] + [os.path.join(root, entry) for entry in dirs + files]:
                os.lchown(name, user, user)
        argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", program_copy(self)] + args
        return run(args, self.dir, keys=keys, argv=argv)

    def test_a_mask_in_every_folder_below_and_back(self):
        if self.locked:
            os.chmod(self.path("locked"), 0)
        plain = self.listing()
        path = SEPARATOR.join
        lines = [("", None), failed("locked", "Unable to read folder")] if self.locked else []
        names = [path(["one", "a.txt"]), path(["one", "two", "b.txt"]), path(["one", "two", "three", "c.txt"]),
                 path(["one", "two", "twin.txt"]), path(["other", "twin.txt"]), "top.txt"]
        term = self.run_as_user(["+k", "-r", "*.txt"], PASSWORD + "\r")
        twins = [failed(name, "File has other hard links") for name in names[3:5]]
        shown = [ok(names[0]), ok(names[1]), ok(names[2])] + twins + [ok(names[5])]
        self.assertEqual(term.rows(), lines + found_rows(6) + prompt_rows(True) + shown +
                         summary_rows(4, 6, "kelved."))
        self.assertEqual(term.status, 1)
        if self.locked:
            os.chmod(self.path("locked"), 0o700)
        kelved = self.listing()
        for name, data in plain.items():
            changed = name in ("top.txt", "one/a.txt", "one/two/b.txt", "one/two/three/c.txt")
            self.assertEqual(kelved[name].startswith(SIGNATURE), changed, name)
        self.assertEqual(sorted(kelved), sorted(plain))
        # The same files come back with -r -k; the folder named is the mask.
        term = self.run_as_user(["-k", "-r", "."], PASSWORD + "\r")
        texts = [text for text, _ in term.rows()]
        self.assertIn("4 of 8 files were unkelved." if self.locked else "4 of 7 files were unkelved.", texts)
        self.assertEqual(self.listing(), plain)
