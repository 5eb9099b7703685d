#!/usr/bin/env python3
"""scripts/openvpn-source against a stand-in apt (apt-cache and apt-get on PATH): apt's candidate
is taken whenever its source can be downloaded, a source held from an earlier run is never
preferred to it, and an older source is taken only when the newer ones cannot be had, with a loud
warning and a record of what is missing."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "openvpn-source")

APT_CACHE = """#!/bin/sh
case "$1" in
  policy) echo "openvpn:"; echo "  Candidate: $FAKE_CANDIDATE" ;;
  showsrc) for v in $FAKE_SOURCES; do echo "Package: openvpn"; echo "Version: $v"; echo; done ;;
esac
"""

# apt-get source --download-only -qq openvpn=V: the files of V when V is downloadable, else 404.
APT_GET = """#!/bin/sh
for a in "$@"; do case "$a" in openvpn=*) v=${a#openvpn=} ;; esac; done
echo "$v" >>"$FAKE_LOG"
for d in $FAKE_DOWNLOADABLE; do
  if [ "$d" = "$v" ]; then
    printf 'Source: openvpn\\nVersion: %s\\n' "$v" >"openvpn_$v.dsc"
    echo tarball >"openvpn_$v.debian.tar.xz"
    exit 0
  fi
done
echo "E: Failed to fetch openvpn_$v.dsc  404  Not Found" >&2
exit 100
"""

U1, U2, U3 = "2.6.14-0+deb12u1", "2.6.14-0+deb12u2", "2.6.14-0+deb12u3"


class OpenVPNSource(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="openvpn-source-")
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        for name, text in (("apt-cache", APT_CACHE), ("apt-get", APT_GET)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)
        self.dir = os.path.join(self.tmp, "source")
        self.log = os.path.join(self.tmp, "log")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def hold(self, version):
        """What an earlier run left: the source of version."""
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, f"openvpn_{version}.dsc"), "w") as f:
            f.write(f"Version: {version}\n")
        with open(os.path.join(self.dir, "versions"), "w") as f:
            f.write(f"candidate {version}\nfetched {version}\n")

    def run_script(self, candidate, sources, downloadable):
        if os.path.exists(self.log):
            os.remove(self.log)
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], FAKE_CANDIDATE=candidate,
                   FAKE_SOURCES=" ".join(sources), FAKE_DOWNLOADABLE=" ".join(downloadable), FAKE_LOG=self.log)
        p = subprocess.run([SCRIPT, self.dir], env=env, capture_output=True, text=True, timeout=60)
        tried = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                tried = f.read().split()
        return p, tried

    def record(self):
        with open(os.path.join(self.dir, "versions")) as f:
            return f.read().splitlines()

    def dscs(self):
        return sorted(n for n in os.listdir(self.dir) if n.endswith(".dsc"))

    def test_takes_the_newest_downloadable_source(self):
        cases = [
            # name, held before, candidate, apt's source versions, downloadable, want tried, want record
            ("candidate served", None, U3, [U2, U3], [U2, U3], [U3], [f"candidate {U3}", f"fetched {U3}"]),
            ("candidate's source missing", None, U3, [U2, U3], [U2], [U3, U2],
             [f"candidate {U3}", f"unavailable {U3}", f"fetched {U2}"]),
            ("an older held source is not preferred", U1, U3, [U1, U2, U3], [U1, U2, U3], [U3],
             [f"candidate {U3}", f"fetched {U3}"]),
            ("held and newer one missing: the next newer one is taken", U1, U3, [U1, U2, U3], [U1, U2], [U3, U2],
             [f"candidate {U3}", f"unavailable {U3}", f"fetched {U2}"]),
            ("the candidate held: nothing downloaded", U3, U3, [U2, U3], [U2, U3], [],
             [f"candidate {U3}", f"fetched {U3}"]),
            ("the candidate still missing: the held one kept, not fetched again", U2, U3, [U2, U3], [U2], [U3],
             [f"candidate {U3}", f"unavailable {U3}", f"fetched {U2}"]),
        ]
        for name, held, candidate, sources, downloadable, want_tried, want_record in cases:
            with self.subTest(name):
                shutil.rmtree(self.dir, ignore_errors=True)
                if held:
                    self.hold(held)
                p, tried = self.run_script(candidate, sources, downloadable)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(tried, want_tried)
                self.assertEqual(self.record(), want_record)
                fetched = want_record[-1].split()[1]
                self.assertEqual(self.dscs(), [f"openvpn_{fetched}.dsc"])
                lacks = fetched != candidate
                self.assertEqual("LACKS the fixes of " + candidate in p.stderr, lacks, p.stderr)
                self.assertNotIn(".fetch.", " ".join(os.listdir(self.dir)))

    def test_fails_when_no_source_can_be_had(self):
        p, tried = self.run_script(U3, [U2, U3], [])
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(tried, [U3, U2])
        self.assertIn("could not download any openvpn source package", p.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "versions")))

    def test_fails_when_apt_knows_no_openvpn(self):
        p, tried = self.run_script("(none)", [], [])
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(tried, [])
        self.assertIn("no openvpn version known to apt", p.stderr)


if __name__ == "__main__":
    unittest.main()
