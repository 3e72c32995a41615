"""The batch run on several workers: the same screen and files as a serial run."""

import unittest

if __name__ == "__main__":
    unittest.main()
