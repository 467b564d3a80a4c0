#!/usr/bin/env python3
"""cmake --install into a fresh prefix: both programs, both manual pages,
the licence and the changelog land under it, the programs run from there, and each page renders with
man -l without a warning and names every option the program's usage text
lists.

Usage: install_test.py BUILD_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from layout import INSTALLED, files_under

BUILD = sys.argv.pop(1)


def rendered(page):
    env = dict(os.environ, MANWIDTH="100", LC_ALL="C", MAN_KEEP_FORMATTING="")
    proc = subprocess.run(["man", "--warnings=all", "-l", page], env=env, capture_output=True, timeout=60)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def options_of(usage):
    """Every option a usage text lists: -x at the start of an entry, --long."""
    return sorted(set(re.findall(r"^\t -[a-z]\b|^\t --[a-z-]+", usage, re.M)))


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="morvane_install_")
        proc = subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], capture_output=True,
                              timeout=120)
        assert proc.returncode == 0, proc.stderr.decode()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix)

    def test_programs_and_pages_under_the_prefix(self):
        self.assertEqual(files_under(self.prefix), INSTALLED)
        out = subprocess.run([os.path.join(self.prefix, "bin/morvane"), "--version"], capture_output=True)
        self.assertEqual((out.returncode, out.stdout), (0, b"morvane 2.1\n"))
        out = subprocess.run([os.path.join(self.prefix, "bin/zelkin"), "-v"], capture_output=True)
        self.assertEqual((out.returncode, out.stdout), (0, b"zelkin 1.1\n"))

    def test_pages_render_and_cover_every_option(self):
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        help_text = subprocess.run([os.path.join(self.prefix, "bin/morvane"), "--help"],
                                   capture_output=True).stdout.decode()
        zelkin_usage = subprocess.run([os.path.join(self.prefix, "bin/zelkin"), "-h"],
                                      capture_output=True).stdout.decode()
        for page, usage in (("morvane.1", help_text), ("zelkin.1", zelkin_usage)):
            with self.subTest(page):
                status, text, warnings = rendered(os.path.join(self.prefix, "share/man/man1", page))
                self.assertEqual((status, warnings), (0, ""))
                options = options_of(usage)
                self.assertGreater(len(options), 6)
                for option in options:
                    self.assertRegex(text, r"\n {7}" + re.escape(option.strip()) + r"\b", option)
                for section in ("SYNOPSIS", "OPTIONS", "EXIT STATUS", "EXAMPLES"):
                    self.assertIn("\n" + section + "\n", text)


if __name__ == "__main__":
    unittest.main()
