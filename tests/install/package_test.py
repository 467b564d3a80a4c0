#!/usr/bin/env python3
"""cpack -G DEB on a build folder: the Debian package holds both programs,
their manual pages, the licence and the changelog under /usr; its version is
the one morvane prints; it declares a package for every shared library the
programs need; extracted (dpkg-deb -x, no install), its programs run and
compare two small read sets as the built program does.

Usage: package_test.py BUILD_DIR SOURCE_DIR MORVANE
  MORVANE  the built morvane program
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from layout import INSTALLED, SOURCES, files_under

BUILD = sys.argv.pop(1)
SOURCE = sys.argv.pop(1)
MORVANE = sys.argv.pop(1)

# Two read sets of which one read is shared: read 1 of A is read 1 of B.
READS = ["ACGTTGCAAGGCTTACCGATGCATCGGATCCTAGGCTAACGTTAGCCGATCGATTACGGCATGCATTGCAAC",
         "TTGACCGGTAACTGGCATCGAACTTGGCCAATGCGTACGATCCGGTTAACGCATGCTTGACGTAAGCTTGCA",
         "GGCATTCAGGACTCATGCCAGTTCAACGGTACAGCTTAGGCAACCTTGCGACTGACATCCGATGGCAATTCG"]
FIXTURES = {"a.fa": ">r1\n%s\n>r2\n%s\n" % (READS[0], READS[1]),
            "b.fa": ">s1\n%s\n>s3\n%s\n" % (READS[0], READS[2])}


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300, **kw)


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.decode().strip()


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
            assert shutil.which(program), "%s is missing: scripts/deps.sh installs it" % program
        cls.tmp = tempfile.mkdtemp(prefix="morvane_package_")
        proc = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                    "-B", os.path.join(cls.tmp, "out")], cwd=cls.tmp)
        assert proc.returncode == 0, proc.stdout.decode() + proc.stderr.decode()
        debs = [f for f in os.listdir(os.path.join(cls.tmp, "out")) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.tmp, "out", debs[0])
        cls.root = os.path.join(cls.tmp, "root")
        proc = run(["dpkg-deb", "-x", cls.deb, cls.root])
        assert proc.returncode == 0, proc.stderr.decode()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_contents_and_version(self):
        self.assertEqual(files_under(self.root), ["usr/" + name for name in INSTALLED])
        for name, source in SOURCES.items():
            with open(os.path.join(self.root, "usr", name), "rb") as f, open(os.path.join(SOURCE, source), "rb") as g:
                self.assertEqual(f.read(), g.read(), name)
        version = run([MORVANE, "--version"]).stdout
        self.assertRegex(version, rb"^morvane [0-9][^\s]*\n$")
        self.assertEqual(field(self.deb, "Package"), "morvane")
        self.assertEqual(field(self.deb, "Version"), version.decode().split()[1])
        self.assertEqual(os.path.basename(self.deb), "morvane_%s_%s.deb" % (field(self.deb, "Version"),
                                                                           field(self.deb, "Architecture")))
        out = run([os.path.join(self.root, "usr/bin/morvane"), "--version"])
        self.assertEqual((out.returncode, out.stdout, out.stderr), (0, version, b""))
        out = run([os.path.join(self.root, "usr/bin/zelkin"), "-v"])
        self.assertEqual((out.returncode, out.stdout, out.stderr), (0, b"zelkin 1.1\n", b""))
        # The citation (with the keys the format requires) and the changelog
        # name the same version.
        with open(os.path.join(SOURCE, "CITATION.cff")) as f:
            citation = f.read()
        for line in ("cff-version: 1.2.0", 'message: "', 'title: "', "authors:", "license: MIT",
                     'version: "%s"' % field(self.deb, "Version")):
            self.assertRegex(citation, "(?m)^" + re.escape(line))
        with open(os.path.join(SOURCE, "CHANGELOG.md")) as f:
            self.assertIn("\n## %s\n" % field(self.deb, "Version"), f.read())

    def test_every_shared_library_is_a_dependency(self):
        depends = {re.match(r"\s*([^\s(]+)", d).group(1) for d in field(self.deb, "Depends").split(",")}
        for program in ("morvane", "zelkin"):
            dynamic = run(["readelf", "-d", os.path.join(self.root, "usr/bin", program)]).stdout.decode()
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic)
            self.assertIn("libc.so.6", needed)
            for soname in needed:
                with self.subTest(program=program, library=soname):
                    owners = run(["dpkg", "-S", "*/" + soname]).stdout.decode()
                    packages = {line.split(":")[0] for line in owners.splitlines()
                                if line.endswith("/" + soname)}
                    self.assertTrue(packages & depends, (soname, packages, depends))

    def test_extracted_program_compares_two_sets(self):
        work = os.path.join(self.tmp, "run")
        for name, text in FIXTURES.items():
            os.makedirs(work, exist_ok=True)
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        outputs = {}
        for label, program in (("package", os.path.join(self.root, "usr/bin/morvane")),
                               ("build", MORVANE)):
            out = os.path.join(work, label)
            os.mkdir(out)
            proc = run([program, "-a", "a.fa", "-b", "b.fa", "-k", "15", "-o", label, "-l", label], cwd=work)
            self.assertEqual(proc.returncode, 0, proc.stderr.decode())
            # Pass 1 finds s1 in B, pass 2 r1 in A, pass 3 s1 again: 2 of 4.
            self.assertTrue(proc.stderr.endswith(b"Similarity score between {b.fa} and {a.fa}: 50%\n\n"),
                            proc.stderr[-300:])
            outputs[label] = {}
            for name in sorted(os.listdir(out)):
                with open(os.path.join(out, name), "rb") as f:
                    outputs[label][name] = f.read()
        self.assertEqual(sorted(outputs["package"]), ["a.fa_VS_b.fa.log", "a.fa_in_b.fa.bv", "a.fa_in_b.fa.fa",
                                                      "b.fa_in_a.fa.bv", "b.fa_in_a.fa.fa"])
        self.assertEqual(outputs["package"]["a.fa_in_b.fa.fa"], b">r1\n%s\n" % READS[0].encode())
        self.assertEqual(outputs["package"], outputs["build"])


if __name__ == "__main__":
    unittest.main()
