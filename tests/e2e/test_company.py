"""The program in company: another run of itself on the same files, another
program that deletes, moves, replaces or writes a file while it is
processed, and names that lead to one file."""

import filecmp
import os
import random
import re
import subprocess
import tempfile
import unittest

from support import ScratchCase
from terminal import command, read_trace, run_piped, seam_environment, wait_for_file, windows_build

SIGNATURE = bytes([0x90, 0xB7, 0x8F, 0xB3, 0xC6, 0xE7])
PASSWORD = b"pw\n"
STATUS = re.compile(r"^(\S+) +(OK|\S.*)$")


def sample(size, seed):
    """Text, runs of one byte and random bytes, in pieces of every length."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(3)
        length = rng.randrange(1, 3000)
        if kind == 0:
            out += (b"A line of a letter to somebody. " * (length // 32 + 1))[:length]
        elif kind == 1:
            out += bytes([rng.randrange(256)]) * length
        else:
            out += rng.randbytes(length)
    return bytes(out[:size])


def statuses(output):
    """Each file's status from a run's output: name -> status."""
    found = {}
    for line in output.decode(errors="replace").splitlines():
        match = STATUS.match(line)
        if match and not line.endswith("found!"):
            found[match.group(1)] = match.group(2)
    return found


class OneFileOnce(ScratchCase):
    def test_one_file_under_several_names_is_found_once(self):
        self.write("c.txt", "one file")
        status, out = run_piped(["+k", "c.txt", "./c.txt", os.path.join(self.dir, "c.txt")], self.dir, PASSWORD)
        self.assertIn("1 file has been found!", out.decode())
        self.assertEqual(status, 0)
        self.assertTrue(self.read("c.txt").startswith(SIGNATURE))
        if windows_build():
            return  # a folder link needs a privilege that the test may not hold
        os.mkdir(self.path("sub"))
        self.write("sub/a.txt", "in a folder")
        os.symlink("sub", self.path("subl"))
        status, out = run_piped(["+k", "sub/a.txt", "subl/*.txt"], self.dir, PASSWORD)
        self.assertIn("1 file has been found!", out.decode())
        self.assertEqual(status, 0)
        status, out = run_piped(["-k", "subl/a.txt", "sub/*.txt", "c.txt"], self.dir, PASSWORD)
        self.assertIn("2 files have been found!", out.decode())
        self.assertEqual(status, 0)
        self.assertEqual(self.read("sub/a.txt"), b"in a folder")

    def test_only_regular_files_are_found(self):
        if windows_build():
            self.skipTest("symbolic links and FIFOs are POSIX entries")
        self.write("a", "one")
        self.write("b", "two")
        os.symlink("a", self.path("link"))
        os.mkfifo(self.path("fifo"))
        status, out = run_piped(["+k", "*"], self.dir, PASSWORD)
        self.assertIn("2 files have been found!", out.decode())
        self.assertEqual(status, 0)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a", "b", "fifo", "link"])


class TwoRunsAtOnce(ScratchCase):
    """Two runs on one folder, started together, as often as TESSALOC_TRIALS
    says (3 by default), on TESSALOC_TRIAL_FILES files (60): whatever their
    order, every file ends wholly plain or wholly kelved, nothing is left
    beside any file, and every "OK" is true."""

    FILES = int(os.environ.get("TESSALOC_TRIAL_FILES", "60"))

    def lay_out(self, kelved):
        """The files, plain or (those in `kelved`) kelved; their plain bytes."""
        for name in os.listdir(self.dir):
            os.remove(self.path(name))
        rng = random.Random(len(kelved))
        plain = {}
        for i in range(self.FILES):
            name = "f%03d" % i
            plain[name] = sample(rng.choice([0, 1, 700, 5000, 70000, 300000]), i)
            self.write(name, plain[name])
        names = sorted(kelved)
        if names:
            status, _ = run_piped(["+k"] + names, self.dir, PASSWORD)
            self.assertEqual(status, 0)
        return plain

    def test_two_runs_at_once_leave_every_file_whole(self):
        trials = int(os.environ.get("TESSALOC_TRIALS", "3"))
        for first, second in [("+k", "+k"), ("+k", "-k"), ("-k", "-k")]:
            for trial in range(trials):
                rng = random.Random(trial)
                names = ["f%03d" % i for i in range(self.FILES)]
                if (first, second) == ("-k", "-k"):
                    kelved = set(names)
                elif (first, second) == ("+k", "-k"):
                    kelved = set(rng.sample(names, self.FILES // 2))
                else:
                    kelved = set()
                plain = self.lay_out(kelved)
                outputs = []
                processes = []
                for operation in (first, second):
                    out = tempfile.TemporaryFile()
                    outputs.append(out)
                    processes.append(subprocess.Popen(command([operation, "*"]), cwd=self.dir,
                                                      stdin=subprocess.PIPE, stdout=out,
                                                      stderr=subprocess.DEVNULL))
                for process in processes:
                    process.stdin.write(PASSWORD)
                    process.stdin.close()
                for process in processes:
                    process.wait(timeout=600)
                results = []
                for out in outputs:
                    out.seek(0)
                    results.append(statuses(out.read()))
                    out.close()
                where = "%s/%s, trial %d" % (first, second, trial)
                # Nothing beside any file, and no file half done.
                self.assertEqual(sorted(os.listdir(self.dir)), names, where)
                state = {name: self.read(name).startswith(SIGNATURE) for name in names}
                for name in names:
                    if not state[name]:
                        self.assertEqual(self.read(name), plain[name], "%s: %s" % (where, name))
                # An "OK" that only one run gave is the file's last word.
                for operation, mine, theirs in [(first, results[0], results[1]), (second, results[1], results[0])]:
                    for name, status in mine.items():
                        # A line for a name that is not one of the files (the other run's
                        # temporary file, there when this run listed the folder) says nothing
                        # of them: that every file is whole is checked below.
                        if name not in state:
                            continue
                        if status == "OK" and theirs.get(name) != "OK":
                            self.assertEqual(state[name], operation == "+k", "%s: %s" % (where, name))
                # Every kelved file restores.
                run_piped(["-k", "*"], self.dir, PASSWORD)
                for name in names:
                    self.assertEqual(self.read(name), plain[name], "%s: %s" % (where, name))


class AnotherProgramMeanwhile(ScratchCase):
    """A real other program acts on a large file while the run holds it
    (paused through the test build's seam in the middle of its pass): the
    file is left as that program made it, with nothing beside it, and fails
    with "File access error"."""

    def test_changes_by_another_program_are_left_as_it_made_them(self):
        if windows_build():
            self.skipTest("on Windows the file held open is neither written, moved nor deleted by another program")
        # 100 MiB where the run is fast; a sanitized build pays for every byte.
        size = (8 if os.environ.get("TESSALOC_SANITIZED") == "ON" else 100) << 20
        piece = sample(1 << 20, 1)
        original = piece * (size // len(piece))
        marker = self.dir + ".paused"
        shell = {
            "delete": ("rm f", lambda before: {}),
            "move away": ("mv f moved", lambda before: {"moved": before}),
            "replace by rename": ("printf 'saved' > f.swp && mv f.swp f", lambda before: {"f": b"saved"}),
            "append": ("printf 'more' >> f", lambda before: {"f": before + b"more"}),
            "truncate": ("truncate -s 10 f", lambda before: {"f": before[:10]}),
        }
        self.write("f", original)
        status, _ = run_piped(["+k", "f"], self.dir, PASSWORD)
        self.assertEqual(status, 0)
        kelved = self.read("f")
        for operation, start in [("+k", original), ("-k", kelved)]:
            for what, (script, leaves) in shell.items():
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                self.write("f", start)
                seam = seam_environment(pause_at=30, pause_file=marker)
                process = subprocess.Popen(command([operation, "f"], seam=seam), cwd=self.dir,
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                           env=dict(os.environ, **seam))
                process.stdin.write(PASSWORD)
                process.stdin.close()
                wait_for_file(marker, process)
                subprocess.run(["sh", "-c", script], cwd=self.dir, check=True)
                os.remove(marker)
                out = process.stdout.read()
                process.stdout.close()
                where = "%s during %s" % (what, operation)
                self.assertEqual(process.wait(timeout=600), 1, where)
                self.assertEqual(statuses(out).get("f"), "File access error", where)
                self.assertEqual(self.listing(), leaves(start), where)


class KilledAtEveryOperation(ScratchCase):
    """A run killed just before each of its file operations, with a linked
    and with a copied backup: every name still holds a form of its file, and
    the README's rules for after a crash bring back a directory that holds
    each file alone, as it was or finished."""

    def recover(self, name, start, finished):
        """The README's rules, as a user would follow them; what each rule
        says the name then holds."""
        for temporary in (name + ".qtx", name + ".$$$", "$$$$$.$$$"):
            if os.path.exists(self.path(temporary)):
                os.remove(self.path(temporary))
        backup, path = self.path(name + ".bak"), self.path(name)
        if not os.path.exists(backup):
            return (start, finished)
        if not os.path.exists(path):
            os.rename(backup, path)
            return (start,)
        same = os.path.samefile(path, backup) or filecmp.cmp(path, backup, shallow=False)
        os.remove(backup)
        # The same file: never replaced. A different one: finished, or the
        # original beside a copy that the crash cut short.
        return (start,) if same else (finished, start)

    def campaign(self, plain, count_run=False):
        """Kelve and unkelve of the files `plain` (name -> bytes), killed
        before each operation: of the first procedure to reach it, or with
        `count_run`, of the run."""
        names = sorted(plain)
        for name, data in plain.items():
            self.write(name, data)
        status, _ = run_piped(["+k", "*"], self.dir, PASSWORD)
        self.assertEqual(status, 0)
        kelved = {name: self.read(name) for name in names}
        trace = self.dir + ".trace"
        marker = self.dir + ".paused"
        for no_links in (False, True):
            for operation, start, finished in [("+k", plain, kelved), ("-k", kelved, plain)]:
                for name in names:
                    self.write(name, start[name])
                if os.path.exists(trace):
                    os.remove(trace)
                status, _ = run_piped([operation, "*"], self.dir, PASSWORD,
                                      seam=seam_environment(trace=trace, no_links=no_links, count_run=count_run))
                self.assertEqual(status, 0)
                operations = read_trace(trace)
                count = max(number for number, _ in operations)
                if not windows_build() and not count_run:
                    # One file: its only delete is its backup's, once the new
                    # form has been renamed over the name.
                    kinds = [kind for _, kind in sorted(operations)]
                    self.assertIn("rename", kinds)
                    self.assertNotIn("delete", kinds[:kinds.index("rename")])
                for at in range(1, count + 1):
                    for name in os.listdir(self.dir):
                        os.remove(self.path(name))
                    for name in names:
                        self.write(name, start[name])
                    seam = seam_environment(pause_at=at, pause_file=marker, no_links=no_links, count_run=count_run)
                    process = subprocess.Popen(command([operation, "*"], seam=seam), cwd=self.dir,
                                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL, env=dict(os.environ, **seam))
                    process.stdin.write(PASSWORD)
                    process.stdin.close()
                    wait_for_file(marker, process)
                    process.kill()
                    process.wait(timeout=300)
                    os.remove(marker)
                    where = "%s killed before operation %d of %d%s" % (operation, at, count,
                                                                       ", copied" if no_links else "")
                    for name in names:
                        # The replace is one step: the name always holds a form.
                        self.assertTrue(os.path.exists(self.path(name)), "%s, %s" % (name, where))
                        holds = self.recover(name, start[name], finished[name])
                        self.assertIn(self.read(name), holds, "%s, %s" % (name, where))
                    self.assertEqual(sorted(os.listdir(self.dir)), names, where)

    def test_every_crash_point_is_recovered_by_the_readme(self):
        self.campaign({"f": sample(300000, 5)})

    def test_every_crash_point_of_a_group_is_recovered_by_the_readme(self):
        """The first file alone, then three committed as one group: a kill
        at every operation of the run, wherever the workers have got."""
        self.campaign({"f%d" % i: sample(3000 + 5000 * i, 20 + i) for i in range(4)}, count_run=True)


if __name__ == "__main__":
    unittest.main()
