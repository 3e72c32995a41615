"""Scratch directories and file helpers for the end-to-end tests."""

import os
import shutil
import stat
import tempfile
import unittest

from terminal import executable


class ScratchCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tessaloc-e2e-")

    def tearDown(self):
        for root, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                path = os.path.join(root, name)
                if not os.path.islink(path):
                    os.chmod(path, stat.S_IRWXU)
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        if isinstance(data, str):
            data = data.encode()
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def listing(self):
        """Every file in the directory with its bytes."""
        result = {}
        for root, _, files in os.walk(self.dir):
            for name in files:
                full = os.path.join(root, name)
                with open(full, "rb") as f:
                    result[os.path.relpath(full, self.dir)] = f.read()
        return result


def status_line(name, status, columns=None):
    """A status line: the name padded to 50 columns, or one space after it."""
    width = len(name) if columns is None else columns
    return name + " " * (50 - width if width < 50 else 1) + status


def unused_user():
    """A user id that no account has and no process runs as, so that a limit
    on that user's processes counts only the program's own."""
    taken = set()
    with open("/etc/passwd") as accounts:
        for line in accounts:
            fields = line.split(":")
            if len(fields) > 2 and fields[2].isdigit():
                taken.add(int(fields[2]))
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                taken.add(os.stat("/proc/" + entry).st_uid)
            except OSError:
                pass
    return next(uid for uid in range(61000, 65000) if uid not in taken)


def program_copy(case):
    """A copy of the program in a folder of the test's own, which another
    user may enter wherever the build is; gone when `case` ends."""
    folder = tempfile.mkdtemp(prefix="tessaloc-exe-")
    case.addCleanup(shutil.rmtree, folder)
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, os.path.basename(executable()))
    shutil.copy(executable(), copy)
    os.chmod(copy, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
    return copy
