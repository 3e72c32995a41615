"""The Windows program as Windows users meet it, under wine on a real
terminal: names outside the ANSI code page, the mask, the program's own path,
the password prompt, files that another program holds open, /? and the
release executable itself."""

import os
import re
import select
import shlex
import shutil
import subprocess
import unicodedata
import unittest

from support import ScratchCase, status_line
from terminal import (BRIGHT_GREEN, BRIGHT_RED, BRIGHT_WHITE, BRIGHT_YELLOW, DEFAULT, Terminal, command,
                      executable, run, run_piped, windows_build)
from test_kelve import SIGNATURE
from test_screens import USAGE, banner, version_screen

HOLDER = os.environ.get("TESSALOC_HOLDER", "")
# Wine passes the arguments on as the locale's character set gives them.
UTF8 = {"LC_ALL": "C.UTF-8"}


def kelved(data):
    return data.startswith(SIGNATURE)


@unittest.skipUnless(windows_build(), "the Windows program")
class UnicodeNames(ScratchCase):
    def test_name_outside_the_code_page_is_the_file_processed_and_shown(self):
        # "O" is what the ANSI code page makes of "Ω".
        self.write("Ω.txt", "omega")
        self.write("O.txt", "oh")
        term = run(["+k", "Ω.txt"], self.dir, keys="pw\r", env=UTF8)
        self.assertEqual(term.status, 0, term.text())
        self.assertIn((status_line("Ω.txt", "OK"), BRIGHT_GREEN), term.rows())
        self.assertTrue(kelved(self.read("Ω.txt")))
        self.assertEqual(self.read("O.txt"), b"oh")
        # Through a mask, each name shows as it is.
        term = run(["-k", "*.txt"], self.dir, keys="pw\r", env=UTF8)
        rows = term.rows()
        self.assertIn((status_line("Ω.txt", "OK"), BRIGHT_GREEN), rows)
        self.assertIn((status_line("O.txt", "Already unkelved"), BRIGHT_RED), rows)
        self.assertEqual(self.listing(), {"Ω.txt": b"omega", "O.txt": b"oh"})

    def test_name_in_no_ansi_code_page_kelves_and_unkelves(self):
        self.write("日本.txt", "nihon")
        term = run(["+k", "*.txt"], self.dir, keys="pw\r", env=UTF8)
        self.assertEqual(term.status, 0, term.text())
        # Padded by columns: two for each of the two wide letters.
        self.assertIn((status_line("日本.txt", "OK", columns=8), BRIGHT_GREEN), term.rows())
        self.assertTrue(kelved(self.read("日本.txt")))
        term = run(["-k", "日本.txt"], self.dir, keys="pw\r", env=UTF8)
        self.assertEqual(term.status, 0, term.text())
        self.assertIn((status_line("日本.txt", "OK", columns=8), BRIGHT_GREEN), term.rows())
        self.assertEqual(self.listing(), {"日本.txt": b"nihon"})

    def test_names_with_control_characters_are_shown_harmlessly(self):
        """Windows names hold no C0 characters, but DEL and C1 ones; each
        shows as `?`, and each such file is processed like any other. A wide
        name and a combining one are padded to the same column."""
        names = {"del\x7f.txt": "del?.txt", "c1\u009b31m.txt": "c1?31m.txt", "c1\u0085.txt": "c1?.txt"}
        for name in names:
            self.write(name, "text")
        self.write("e\u0301.txt", "text")
        term = run(["+k", "*.txt"], self.dir, keys="pw\r", env=UTF8)
        self.assertEqual(term.status, 0, term.text())
        texts = [text for text, _ in term.rows()]
        for shown in names.values():
            self.assertIn(status_line(shown, "OK"), texts)
        # The terminal model keeps a combining mark in the cell of its letter.
        normal = [unicodedata.normalize("NFC", text) for text in texts]
        self.assertIn(unicodedata.normalize("NFC", status_line("e\u0301.txt", "OK", columns=5)), normal)
        self.assertEqual(texts[-1], "4 of 4 files were kelved.")
        self.assertNotIn(b"\x1b]", bytes(term.raw))
        self.assertTrue(all(kelved(data) for data in self.listing().values()))

    def test_masks_as_windows_users_know_them(self):
        """`*.` takes the names without an extension, `*.*` every name, and
        `name.` as typed means `name`."""
        files = ["noext", "README", "with.txt", "two.dots.txt"]
        cases = [("*.", ["README", "noext"]), ("*.*", sorted(files)), ("noext.", ["noext"]),
                 ("R*.", ["README"]), ("*.txt", ["two.dots.txt", "with.txt"])]
        for mask, expected in cases:
            for name in os.listdir(self.dir):
                os.remove(self.path(name))
            for name in files:
                self.write(name, "text")
            status, out = run_piped(["+k", mask], self.dir, b"pw\n")
            lines = out.decode().splitlines()
            self.assertEqual(status, 0, (mask, lines))
            done = [line[:50].rstrip() for line in lines if line.endswith(" OK")]
            self.assertEqual(done, expected, mask)
            self.assertEqual(sorted(name for name, data in self.listing().items() if kelved(data)), expected, mask)

    def test_no_colour_when_asked(self):
        self.write("a.txt", "text")
        term = run(["+k", "a.txt", "missing.txt"], self.dir, keys="pw\r", env=dict(UTF8, NO_COLOR="1"))
        rows = term.rows()
        self.assertIn(status_line("a.txt", "OK"), [text for text, _ in rows])
        self.assertTrue(all(colour in (None, DEFAULT) for _, colour in rows), rows)
        term = run(["+k", "a.txt"], self.dir, env=dict(UTF8, NO_COLOR=""))
        self.assertIn((status_line("a.txt", "Already kelved"), BRIGHT_RED), term.rows())

    def test_mask_takes_no_name_through_its_short_alias(self):
        self.write("a.txt", "plain")
        self.write("c.txtx", "left alone")
        term = run(["+k", "*.txt"], self.dir, keys="pw\r")
        self.assertEqual(term.status, 0, term.text())
        self.assertEqual(term.rows()[1], ("1 file has been found!", BRIGHT_WHITE))
        self.assertTrue(kelved(self.read("a.txt")))
        self.assertEqual(self.read("c.txtx"), b"left alone")

    def test_version_of_an_executable_in_a_folder_named_in_greek(self):
        folder = self.path("Δημήτρης")
        os.mkdir(folder)
        copy = os.path.join(folder, "tessaloc.exe")
        shutil.copy(executable(), copy)
        term = Terminal([], self.dir, argv=command(["-v"], program=copy), env=UTF8)
        self.assertEqual(term.finish(), 0)
        self.assertEqual(term.rows(), version_screen())


@unittest.skipUnless(windows_build(), "the Windows prompt")
class WindowsPrompt(ScratchCase):
    def unkelves_with(self, name, password):
        status, _ = run_piped(["-k", name], self.dir, password.encode() + b"\n")
        return status == 0

    def test_keys_typed_before_the_prompt_are_no_part_of_the_password(self):
        # Wine's console on a terminal leaves the terminal in its own line
        # mode until the program first asks for single keys, and keys typed
        # before that stay in the terminal's line buffer, where no console
        # function reaches them. Keys typed once the console reads single
        # keys are the console's: here those typed with the Enter of the
        # first prompt, ahead of the second.
        self.write("a.txt", "text")
        term = Terminal(["+k", "a.txt"], self.dir)
        term.type_at_prompt("pw", repeat=False)
        term.type("\rxyz")
        term.type_at_prompt("pw\r", prompt="Repeat Password: ")
        self.assertEqual(term.finish(), 0, term.text())
        rows = term.rows()
        self.assertIn(("Enter Password: **", (BRIGHT_YELLOW, DEFAULT)), rows)
        self.assertIn(("Repeat Password: **", (BRIGHT_YELLOW, DEFAULT)), rows)
        self.assertTrue(self.unkelves_with("a.txt", "pw"))

    def test_prompt_shows_on_the_console_when_output_is_redirected(self):
        self.write("a.txt", "text")
        line = " ".join(shlex.quote(part) for part in command(["+k", "a.txt"])) + " > out.txt"
        term = run([], self.dir, keys="pw\r", argv=["/bin/sh", "-c", line], kelving=True)
        self.assertEqual(term.status, 0, term.text())
        self.assertEqual(term.rows(), [
            ("Enter Password: **", (BRIGHT_YELLOW, DEFAULT)),
            ("Repeat Password: **", (BRIGHT_YELLOW, DEFAULT)),
        ])
        # The lines, and the blank lines after each prompt, go to the file.
        self.assertEqual(self.read("out.txt").decode().split("\r\n"), [
            "", "1 file has been found!", "", "", "", status_line("a.txt", "OK"), "", "1 file was kelved.", "",
        ])
        self.assertTrue(self.unkelves_with("a.txt", "pw"))


def in_console(code_page, args, redirect=""):
    """The command that runs the program from cmd with the console's code
    page set first, as a user does with chcp; `redirect` is cmd's own."""
    *runner, program = command([])
    windows_program = "Z:" + os.path.abspath(program).replace("/", "\\")
    line = "chcp %s >nul & %s %s%s" % (code_page, windows_program, " ".join(args), redirect)
    return runner + ["cmd", "/c", line]


def attributes(directory, name):
    """The attribute letters that Windows' attrib shows for a file."""
    shown = subprocess.run(shlex.split(os.environ.get("TESSALOC_RUNNER", "")) + ["attrib", name], cwd=directory,
                           capture_output=True, text=True, check=True).stdout
    return set(shown.split("Z:")[0].replace(" ", ""))


@unittest.skipUnless(windows_build(), "the Windows console")
class CodePages(ScratchCase):
    PASSWORD = "пароль"
    REFUSED = ("The password holds a character that this console cannot pass on", BRIGHT_RED)

    def at_console(self, code_page, args, redirect=""):
        return Terminal(args, self.dir, argv=in_console(code_page, args, redirect), env=UTF8,
                        kelving=args[0] == "+k")

    def test_password_that_the_code_page_cannot_hold_changes_no_file(self):
        for code_page in ("437", "1252"):
            with self.subTest(code_page=code_page):
                self.write("a.txt", "plain")
                term = self.at_console(code_page, ["+k", "a.txt"])
                term.type_at_prompt(self.PASSWORD + "\r", repeat=False)
                self.assertEqual(term.finish(), 1, term.text())
                rows = term.rows()
                self.assertEqual(rows[-1], self.REFUSED)
                self.assertNotIn("Repeat Password: ", term.text())
                self.assertEqual(self.listing(), {"a.txt": b"plain"})

    def test_password_kelved_under_utf8_opens_only_under_utf8(self):
        self.write("a.txt", "plain")
        term = self.at_console("65001", ["+k", "a.txt"])
        term.type_at_prompt(self.PASSWORD + "\r")
        self.assertEqual(term.finish(), 0, term.text())
        kelved_form = self.read("a.txt")
        self.assertTrue(kelved(kelved_form))
        term = self.at_console("437", ["-k", "a.txt"])
        term.type_at_prompt(self.PASSWORD + "\r")
        self.assertEqual(term.finish(), 1, term.text())
        self.assertEqual(term.rows()[-1], self.REFUSED)
        self.assertEqual(self.listing(), {"a.txt": kelved_form})
        term = self.at_console("65001", ["-k", "a.txt"])
        term.type_at_prompt(self.PASSWORD + "\r")
        self.assertEqual(term.finish(), 0, term.text())
        self.assertEqual(self.listing(), {"a.txt": b"plain"})

    def test_piped_password_that_is_no_text_of_the_code_page_changes_no_file(self):
        self.write("a.txt", "plain")
        with open(self.path("pw.txt"), "wb") as f:
            f.write(b"\xffpw\r\n")
        term = self.at_console("65001", ["+k", "a.txt"], " < pw.txt")
        self.assertEqual(term.finish(), 1, term.text())
        self.assertEqual(term.rows()[-1], self.REFUSED)
        self.assertEqual(self.read("a.txt"), b"plain")

    def test_backspace_takes_a_whole_character_under_a_double_byte_code_page(self):
        self.write("a.txt", "plain")
        term = self.at_console("932", ["+k", "a.txt"])
        term.type_at_prompt("日本語\x7f\r")
        self.assertEqual(term.finish(), 0, term.text())
        # The password is the Shift JIS bytes of the two characters left.
        with open(self.path("pw.txt"), "wb") as f:
            f.write("日本".encode("shift_jis") + b"\r\n")
        term = self.at_console("932", ["-k", "a.txt"], " < pw.txt")
        self.assertEqual(term.finish(), 0, term.text())
        self.assertEqual(self.read("a.txt"), b"plain")


@unittest.skipUnless(windows_build(), "the Windows file attributes")
class Attributes(ScratchCase):
    def test_hidden_and_system_files_stay_so_and_are_marked_for_archiving(self):
        # Wine shows every file of a Unix folder as marked for archiving, so
        # only the other attributes can show what is kept here.
        cases = {"hidden.txt": "+h", "system.txt": "+s", "both.txt": "+h +s", "plain.txt": "+a"}
        runner = shlex.split(os.environ.get("TESSALOC_RUNNER", ""))
        for name, change in cases.items():
            self.write(name, "text of " + name)
            # One change a call: wine's attrib takes only the last of several.
            for one in change.split():
                subprocess.run(runner + ["attrib", one, name], cwd=self.dir, check=True, capture_output=True)
        expected = {"hidden.txt": {"A", "H"}, "system.txt": {"A", "S"}, "both.txt": {"A", "H", "S"},
                    "plain.txt": {"A"}}
        for switch in ("+k", "-k"):
            status, out = run_piped([switch, "*.txt"], self.dir, b"pw\n")
            self.assertEqual(status, 0, out)
            for name, letters in expected.items():
                self.assertEqual(attributes(self.dir, name), letters, (switch, name))
                self.assertEqual(kelved(self.read(name)), switch == "+k", name)


@unittest.skipUnless(windows_build(), "names that only the full path form reaches")
class NamesWindowsCannotOpenPlainly(ScratchCase):
    def test_trailing_space_and_dot_and_device_name_with_extension_kelve_and_unkelve(self):
        names = ["trail ", "dot.", "CON.txt", "nul.log"]
        for name in names:
            self.write(name, "text of " + name)
        for switch, verb in (("+k", "kelved"), ("-k", "unkelved")):
            term = run([switch, "*"], self.dir, keys="pw\r")
            self.assertEqual(term.status, 0, term.text())
            rows = term.rows()
            for name in names:
                self.assertIn((status_line(name, "OK"), BRIGHT_GREEN), rows)
            self.assertEqual(rows[-1], ("4 of 4 files were %s." % verb, BRIGHT_WHITE))
        self.assertEqual(self.listing(), {name: ("text of " + name).encode() for name in names})

    def test_bare_device_name_is_no_file_and_never_the_console(self):
        self.write("a.txt", "text")
        for name in ("CON", "nul"):
            term = run(["+k", name], self.dir)
            self.assertEqual(term.rows(), [("", None), ("No files have been found!", BRIGHT_RED)])
            self.assertEqual(term.status, 1, term.text())
        self.assertEqual(self.listing(), {"a.txt": b"text"})


class Holder:
    """Another program that holds a file open with a share mode until
    released."""

    def __init__(self, share, name, cwd):
        runner = shlex.split(os.environ.get("TESSALOC_RUNNER", ""))
        self.process = subprocess.Popen(runner + [HOLDER, share, name], cwd=cwd, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.process.stdout], [], [], 60)
        if not ready or not self.process.stdout.readline().startswith(b"held"):
            self.release()
            raise AssertionError("the holder could not open " + name)

    def release(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.process.stdout.close()


@unittest.skipUnless(windows_build() and HOLDER, "needs the Windows holder tool")
class HeldOpen(ScratchCase):
    # The command and the holder's share mode. Whatever the holder shares,
    # the program opens the file only when no other program holds it, so
    # that no backup is made that would stay, its delete pending, while the
    # holder keeps the file open.
    CASES = [("+k", "R"), ("+k", "RW"), ("+k", "RWD"), ("-k", "RWD")]

    def test_name_holds_the_original_while_another_program_holds_it_open(self):
        for switch, share in self.CASES:
            with self.subTest(command=switch, share=share):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                self.write("a.txt", "original")
                if switch == "-k":
                    self.assertEqual(run_piped(["+k", "a.txt"], self.dir, b"pw\n")[0], 0)
                original = self.read("a.txt")
                holder = Holder(share, "a.txt", self.dir)
                try:
                    term = run([switch, "a.txt"], self.dir)
                    # Nothing is left beside the file, not even while the
                    # holder keeps it open, so a second run meets only it.
                    self.assertEqual(self.listing(), {"a.txt": original})
                    again = run([switch, "a.txt"], self.dir)
                finally:
                    holder.release()
                for seen in (term, again):
                    self.assertEqual(seen.status, 1)
                    self.assertIn((status_line("a.txt", "File access error"), BRIGHT_RED), seen.rows())
                # Also once the holder has let go: the name is never left
                # empty, and no backup or temporary file stays behind.
                self.assertEqual(self.listing(), {"a.txt": original})


@unittest.skipUnless(windows_build(), "the Windows program")
class WindowsConventions(ScratchCase):
    def test_slash_question_mark_shows_the_usage(self):
        term = run(["/?"], self.dir)
        self.assertEqual(term.status, 0)
        self.assertEqual(term.rows(), banner() + USAGE)


OBJDUMP = os.environ.get("TESSALOC_OBJDUMP", "")
MANIFEST = os.environ.get("TESSALOC_MANIFEST", "")


@unittest.skipUnless(windows_build() and OBJDUMP and MANIFEST, "needs the Windows build's objdump")
class ReleaseExecutable(unittest.TestCase):
    def headers(self, *options):
        return subprocess.run([OBJDUMP, *options, executable()], check=True, capture_output=True,
                              text=True).stdout

    def test_manifest_is_linked_in(self):
        # A resource of type 24 (RT_MANIFEST) with ID 1, the one a process
        # takes as its own.
        resources = self.headers("-p").split("The .rsrc Resource Directory section:")[1]
        self.assertRegex(resources, r"Entry: ID: 0x000018, Value: 0x[0-9a-f]+\n\S*\s+Name Table: [^\n]*\n"
                                    r"\S*\s+Entry: ID: 0x000001,")
        with open(MANIFEST, "rb") as f:
            manifest = f.read()
        with open(executable(), "rb") as f:
            self.assertIn(manifest, f.read())
        self.assertIn(b'level="asInvoker"', manifest)
        self.assertEqual(len(re.findall(rb"<supportedOS Id=", manifest)), 5)

    @unittest.skipUnless(os.environ.get("TESSALOC_CONFIG") in ("Release", "MinSizeRel"), "a release build")
    def test_release_executable_is_stripped(self):
        self.assertIn("symbols stripped", self.headers("-p"))
        self.assertNotRegex(self.headers("-h"), r"\.debug_|\.stab")


if __name__ == "__main__":
    unittest.main()
