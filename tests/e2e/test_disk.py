"""A full disk: kelving and unkelving fail with "Unable to create file", the
file stays as it was and nothing is left beside it."""

import os
import subprocess
import tempfile
import unittest

from support import ScratchCase, status_line
from terminal import command, run_piped
from test_kelve import mixed

PASSWORD = b"full disk\n"


class FullDisk(ScratchCase):
    """Runs in a small file system of its own, which the test mounts (as root)."""

    def setUp(self):
        super().setUp()
        self.disk = tempfile.mkdtemp(prefix="tessaloc-disk-")
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small file system")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", self.disk],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a file system here")
        self.addCleanup(os.rmdir, self.disk)
        self.addCleanup(subprocess.run, ["umount", self.disk])

    def fill_leaving(self, room):
        """Fills the disk up to `room` bytes."""
        stat = os.statvfs(self.disk)
        with open(os.path.join(self.disk, "filler"), "wb") as f:
            f.write(b"\0" * (stat.f_bavail * stat.f_frsize - room))

    def disk_listing(self):
        result = {}
        for name in os.listdir(self.disk):
            with open(os.path.join(self.disk, name), "rb") as f:
                result[name] = f.read()
        return result

    def assert_fails_unchanged(self, operation):
        before = self.disk_listing()
        status, output = run_piped([operation, "f.bin"], self.disk, PASSWORD)
        self.assertEqual(status, 1, output)
        self.assertIn(status_line("f.bin", "Unable to create file").encode(), output)
        self.assertEqual(self.disk_listing(), before)

    def test_kelve_on_a_full_disk(self):
        # The kelved form of mixed data takes nearly as much room as the file.
        with open(os.path.join(self.disk, "f.bin"), "wb") as f:
            f.write(mixed(3 << 20, 21))
        self.fill_leaving(1 << 20)
        self.assert_fails_unchanged("+k")

    def test_unkelve_on_a_full_disk(self):
        self.write("f.bin", mixed(3 << 20, 22))
        status, _ = run_piped(["+k", "f.bin"], self.dir, PASSWORD)
        self.assertEqual(status, 0)
        with open(os.path.join(self.disk, "f.bin"), "wb") as f:
            f.write(self.read("f.bin"))
        self.fill_leaving(1 << 20)
        self.assert_fails_unchanged("-k")

    def test_a_nearly_full_disk_takes_every_file_that_one_worker_takes(self):
        """A group keeps its files' old blocks until it commits: a file that
        finds no room meanwhile is tried again once they are freed, so that
        a folder that one worker kelves whole is kelved whole on every CPU."""
        files = {"g%02d" % i: mixed(40000, 30 + i) for i in range(64)}
        for name, data in files.items():
            with open(os.path.join(self.disk, name), "wb") as f:
                f.write(data)
        self.fill_leaving(400 << 10)
        for serial in (True, False):
            for name, data in files.items():
                with open(os.path.join(self.disk, name), "wb") as f:
                    f.write(data)
            argv = (["taskset", "-c", "0"] if serial else []) + command(["+k", "g*"])
            done = subprocess.run(argv, cwd=self.disk, input=PASSWORD, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=300)
            lines = done.stdout.decode(errors="replace").splitlines()
            self.assertEqual(done.returncode, 0, (serial, lines))
            self.assertEqual(lines[-1], "64 of 64 files were kelved.", serial)
            self.assertEqual(sorted(self.disk_listing()), sorted(list(files) + ["filler"]), serial)


if __name__ == "__main__":
    unittest.main()
