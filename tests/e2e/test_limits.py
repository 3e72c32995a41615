"""Tight resource limits: a run under a limit on address space, threads,
open files or file size ends with the same files, lines and status as a run
without it, one file after another; a file that the limit really stops is
rolled back with its message, and nothing is left beside any file."""

import os
import resource
import subprocess
import tempfile
import unittest

from support import ScratchCase, status_line
from terminal import command, windows_build
from test_kelve import mixed

PASSWORD = b"limits\n"
NOBODY = 65534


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
        shell's `ulimit` would; its exit status and output lines."""
        argv = command(args)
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
        self.same_as_unlimited(files, {resource.RLIMIT_NPROC: 2}, NOBODY)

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
