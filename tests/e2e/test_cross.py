"""Files kelved by the Windows program unkelve with the native one and the
other way round, and both write the same bytes."""

import os
import shlex
import subprocess
import unittest

from support import ScratchCase
from test_kelve import mixed

NATIVE = os.environ.get("TESSALOC_NATIVE_EXE", "")
WINDOWS = os.environ.get("TESSALOC_WINDOWS_EXE", "")
RUNNER = shlex.split(os.environ.get("TESSALOC_RUNNER", "wine"))


def tessaloc(program, args, cwd, password):
    command = (RUNNER + [program] if program == WINDOWS else [program]) + args
    # Output to nowhere rather than a pipe: see run_piped.
    done = subprocess.run(command, cwd=cwd, input=password + b"\n", stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=300)
    return done.returncode


@unittest.skipUnless(NATIVE and WINDOWS, "needs both builds")
class BetweenBuilds(ScratchCase):
    # The last size is compressed in segments on several threads.
    SIZES = [0, 1, 7, 10001, 200000, 3 << 20, (5 << 20) + 3]

    def test_kelved_files_move_between_builds(self):
        plain = {"f%08d" % size: mixed(size, size) for size in self.SIZES}
        for memory in [[], ["-m=10001"], ["-m=999999"]]:
            for first, second in [(WINDOWS, NATIVE), (NATIVE, WINDOWS)]:
                for name, data in plain.items():
                    self.write(name, data)
                self.assertEqual(tessaloc(first, ["+k"] + memory + ["f*"], self.dir, b"between"), 0)
                kelved = self.listing()
                self.assertEqual(sorted(kelved), sorted(plain))
                self.assertEqual(tessaloc(second, ["-k"] + memory + ["f*"], self.dir, b"between"), 0)
                self.assertEqual(self.listing(), plain, (first, memory))
                # The other build writes the very same kelved bytes.
                self.assertEqual(tessaloc(second, ["+k"] + memory + ["f*"], self.dir, b"between"), 0)
                self.assertEqual(self.listing(), kelved, (second, memory))
                self.assertEqual(tessaloc(first, ["-k"] + memory + ["f*"], self.dir, b"between"), 0)
                self.assertEqual(self.listing(), plain)


if __name__ == "__main__":
    unittest.main()
