"""The README's first quick-start command, as a newcomer runs it: in a fresh
clone, at a terminal, typing the password."""

import os
import shutil
import subprocess
import tempfile
import unittest

from terminal import Terminal, windows_build

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PASSWORD = "first hour"


def quick_start_command():
    """The first command under the README's "Quick start" heading."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    section = text.split("## Quick start", 1)[1].split("\n## ", 1)[0]
    commands = [line.strip() for line in section.splitlines() if line.startswith("    ")]
    return commands[0].split("#", 1)[0].split()


@unittest.skipIf(windows_build(), "the quick start builds the native program")
@unittest.skipUnless(shutil.which("git") and os.path.isdir(os.path.join(SOURCE, ".git")), "needs a git checkout")
class QuickStart(unittest.TestCase):
    @staticmethod
    def type_at_prompt(term, prompt, number, password):
        """Types the password at the number-th such prompt on the screen, key by
        key as a person does, each after the prompt shows the one before."""
        def last_prompt():
            rows = [row for row in term.text().splitlines() if row.startswith(prompt)]
            return rows[-1] if len(rows) >= number else None

        def wait_for(shown):
            for _ in range(6000):
                if last_prompt() == shown:
                    return
                term._pump(0.1)
            raise AssertionError("prompt never showed %r:\n%s" % (shown, term.text()))

        wait_for(prompt)
        for count, key in enumerate(password, 1):
            term.type(key)
            wait_for(prompt + " " + "*" * count)
        term.type("\r")

    def test_demo_kelves_and_unkelves_and_changes_no_tracked_file(self):
        scratch = tempfile.mkdtemp(prefix="tessaloc-clone-")
        self.addCleanup(shutil.rmtree, scratch)
        clone = os.path.join(scratch, "tessaloc")
        subprocess.run(["git", "clone", "--quiet", SOURCE, clone], check=True)
        command = quick_start_command()
        term = Terminal([], clone, argv=command)
        # A kelve asks twice, an unkelve once.
        self.type_at_prompt(term, "Enter Password:", 1, PASSWORD)
        self.type_at_prompt(term, "Repeat Password:", 1, PASSWORD)
        term.expect("3 of 3 files were kelved.", timeout=120)
        self.type_at_prompt(term, "Enter Password:", 2, PASSWORD)
        term.expect("3 of 3 files were unkelved.", timeout=120)
        self.assertEqual(term.finish(), 0, term.text())
        screen = term.text()
        self.assertIn("3 of 3 files were kelved.", screen)
        self.assertIn("3 of 3 files were unkelved.", screen)
        self.assertIn("Every file is back, byte for byte", screen)
        changed = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=clone,
                                 capture_output=True, text=True, check=True).stdout
        self.assertEqual(changed, "")
        # The demo folder is outside the clone, and left for the person to look at.
        folder = screen.rsplit("The demo folder stays for you to look at: ", 1)[1].split()[0]
        self.assertFalse(os.path.abspath(folder).startswith(clone))
        shutil.rmtree(folder)


if __name__ == "__main__":
    unittest.main()
