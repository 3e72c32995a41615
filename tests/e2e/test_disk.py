"""A full disk: kelving and unkelving fail with "Unable to create file", the
file stays as it was and nothing is left beside it."""

import os
import subprocess
import tempfile
import unittest

from support import ScratchCase, status_line
from terminal import run_piped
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


if __name__ == "__main__":
    unittest.main()
