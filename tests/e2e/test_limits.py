"""Tight resource limits: a run under a limit on address space, threads,
open files or file size ends with the same files, lines and status as a run
without it, one file after another; a file that the limit really stops is
rolled back with its message, and nothing is left beside any file."""

import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from support import ScratchCase, program_copy, status_line, unused_user
from terminal import command, executable, windows_build
from test_kelve import mixed

PASSWORD = b"limits\n"


def limited(limits, user=None):
    """A function for preexec_fn that sets `limits` ({resource: value}) and
    then, as root, becomes `user`."""
    def apply():
        for which, value in limits.items():
            resource.setrlimit(which, (value, value))
        if user is not None:
            os.setgid(user)
            os.setuid(user)
    return apply


@unittest.skipIf(windows_build(), "POSIX resource limits")
@unittest.skipIf(os.environ.get("TESSALOC_SANITIZED") == "ON", "the sanitizers' own memory and threads")
class Limits(ScratchCase):
    def run_program(self, args, limits=None, user=None, serial=False):
        """Runs the program with the password from a file, as `exec` after a
        shell's `ulimit` would; its exit status and output lines. Another
        user runs a copy of the program in a folder of the test's own, which
        that user may enter wherever the build is."""
        argv = command(args, program=program_copy(self) if user is not None else None)
        if serial:
            argv = ["taskset", "-c", "0"] + argv
        with tempfile.TemporaryFile() as out, open(self.password_file) as password:
            done = subprocess.run(argv, cwd=self.dir, stdin=password, stdout=out, stderr=subprocess.STDOUT,
                                  preexec_fn=limited(limits or {}, user), timeout=300)
            out.seek(0)
            return done.returncode, out.read().decode(errors="replace").splitlines()

    def setUp(self):
        super().setUp()
        handle, self.password_file = tempfile.mkstemp(prefix="tessaloc-pw-")
        os.write(handle, PASSWORD)
        os.close(handle)
        self.addCleanup(os.remove, self.password_file)

    def lay_out(self, files):
        for name in os.listdir(self.dir):
            os.remove(self.path(name))
        for name, data in files.items():
            self.write(name, data)

    def same_as_unlimited(self, files, limits, user=None):
        """Kelves and unkelves the files under the limits, and once more
        serially without them: the same lines, statuses and files."""
        for args in (["+k", "f*"], ["-k", "f*"]):
            start = self.listing()
            reference = self.run_program(args, serial=True)
            expected = self.listing()
            self.lay_out(start)
            if user is not None:
                os.chown(self.dir, user, user)
                for name in os.listdir(self.dir):
                    os.chown(self.path(name), user, user)
            got = self.run_program(args, limits, user)
            self.assertEqual(got, reference, (args, limits))
            self.assertEqual(self.listing(), expected, (args, limits))
        self.assertEqual(self.listing(), files)

    def least_that_starts(self, which, low, high):
        """The least value of the limit under which the program starts a run:
        it finds a file and gives it its line."""
        self.lay_out({"probe": b"plain"})
        while low < high:
            middle = (low + high) // 2
            _, lines = self.run_program(["-k", "probe"], {which: middle})
            if status_line("probe", "Already unkelved") in lines:
                high = middle
            else:
                low = middle + 1
        return low

    def compare_with_one_worker(self, args, limits, what):
        """A run under the limits against a run on one worker under the same
        limits: it ends, with a line for every file and the summary; every
        file that the one-worker run does is done; a file fails only where
        that run fails it too, with the same message, and never as damaged
        or uncompressible."""
        start = self.listing()
        reference_status, reference = self.run_program(args, limits, serial=True)
        self.lay_out(start)
        status, lines = self.run_program(args, limits)
        names = sorted(start)
        leftover = [name for name in self.listing() if name not in start]
        self.assertEqual(leftover, [], what)
        if reference == ["Not enough memory"]:
            # At the least limit a run of many files cannot even list them:
            # it says so and changes nothing, on one worker as on several.
            self.assertEqual(lines, reference, what)
            self.assertEqual(self.listing(), start, what)
            return status
        self.assertEqual(lines[-1].endswith(("kelved.", "unkelved.")), True, (what, lines))
        for name in names:
            mine = [line for line in lines if line.startswith(name + " ")]
            theirs = [line for line in reference if line.startswith(name + " ")]
            self.assertEqual(len(mine), 1, (what, name, lines))
            verdict = mine[0][50:]
            self.assertNotIn(verdict, ("Unable to compress file", "Unable to decompress file"), (what, name))
            self.assertEqual(len(theirs), 1, (what, name, reference))
            if verdict != "OK":
                self.assertEqual(verdict, theirs[0][50:], (what, name))
        return status

    def test_every_run_ends(self):
        """The runs that once hung, stopped after one file or blamed a good
        file, as one table: each ends with a line for every file."""
        # Three files that all need the folder's shared temporary name.
        self.lay_out({name: b"text " + name.encode() for name in ("a", "b", "c")})
        for name in ("a", "b", "c"):
            self.write(name + ".qtx", b"")
            self.write(name + ".$$$", b"")
        status, lines = self.run_program(["+k", "?"])
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines[-1], "3 of 3 files were kelved.")
        self.assertEqual(sorted(self.listing()), sorted(n + s for n in "abc" for s in ("", ".qtx", ".$$$")))

        least = self.least_that_starts(resource.RLIMIT_AS, 1 << 20, 64 << 20)
        fewest = self.least_that_starts(resource.RLIMIT_NOFILE, 0, 64)
        small = {"t%02d.txt" % j: "".join("%d\n" % i for i in range(1, j * 50 + 1)).encode() for j in range(1, 21)}
        mixed_set = {"m%03d" % i: mixed((8 << 20) if i in (10, 60) else (0, 1, 100, 4000, 65536, 262144)[i % 6], i)
                     for i in range(100)}
        for step in range(6):
            limit = least + least * step // 5
            what = "ulimit -v %d" % (limit // 1024)
            for files in (small, mixed_set):
                self.lay_out(files)
                self.compare_with_one_worker(["+k", "*"], {resource.RLIMIT_AS: limit}, what + " +k")
                self.run_program(["+k", "*"])
                self.compare_with_one_worker(["-k", "*"], {resource.RLIMIT_AS: limit}, what + " -k")
        for limit in range(fewest, 11):
            self.lay_out(small)
            self.compare_with_one_worker(["+k", "*"], {resource.RLIMIT_NOFILE: limit}, "ulimit -n %d" % limit)

    def test_address_space(self):
        files = {"f%d" % i: mixed(300000, i) for i in range(1, 10)}
        self.lay_out(files)
        self.same_as_unlimited(files, {resource.RLIMIT_AS: 300000 * 1024})

    def test_threads(self):
        """One thread beside the main one at most, for a user with no other
        process."""
        if os.geteuid() != 0:
            self.skipTest("needs root to run as a user of its own")
        files = {"f%d" % i: mixed(200000 + 70000 * i, i) for i in range(1, 7)}
        self.lay_out(files)
        self.same_as_unlimited(files, {resource.RLIMIT_NPROC: 2}, unused_user())

    def test_open_files(self):
        files = {"f%03d" % i: mixed(5000 + 300 * i, i) for i in range(200)}
        self.lay_out(files)
        self.same_as_unlimited(files, {resource.RLIMIT_NOFILE: 20})

    def test_file_size(self):
        """A file whose new form passes the limit gets "Unable to create
        file" and is rolled back; the small file after it is done."""
        large = os.urandom(10 << 20)
        self.lay_out({"f1": large, "f2": b"a small file"})
        status, lines = self.run_program(["+k", "f*"], {resource.RLIMIT_FSIZE: 1000 * 1024})
        self.assertEqual(status, 1, lines)
        self.assertIn(status_line("f1", "Unable to create file"), lines)
        self.assertIn(status_line("f2", "OK"), lines)
        self.assertEqual(lines[-1], "1 file was kelved.")
        files = self.listing()
        self.assertEqual(sorted(files), ["f1", "f2"])
        self.assertEqual(files["f1"], large)
        # The same for an unkelve whose plain form passes the limit.
        status, _ = self.run_program(["+k", "f1"])
        self.assertEqual(status, 0)
        kelved = self.read("f1")
        status, lines = self.run_program(["-k", "f*"], {resource.RLIMIT_FSIZE: 1000 * 1024})
        self.assertEqual(status, 1, lines)
        self.assertIn(status_line("f1", "Unable to create file"), lines)
        self.assertIn(status_line("f2", "OK"), lines)
        self.assertEqual(self.listing(), {"f1": kelved, "f2": b"a small file"})


if __name__ == "__main__":
    unittest.main()
