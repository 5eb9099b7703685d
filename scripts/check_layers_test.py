#!/usr/bin/env python3
"""Runs scripts/check-layers on a scratch copy of the tree: clean, then with one planted fault
of each kind it must catch."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
CHECK = os.path.join(ROOT, "scripts", "check-layers")
COPIED = ("ARCHITECTURE.md", "CMakeLists.txt", "cmake", "src", "cmd", "testing", "bench")


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="check-layers-")
        for name in COPIED:
            src, dst = os.path.join(ROOT, name), os.path.join(self.tmp, name)
            if os.path.isdir(src):
                shutil.copytree(src, dst, ignore=shutil.ignore_patterns("build*"))
            else:
                shutil.copy(src, dst)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_check(self):
        p = subprocess.run([sys.executable, CHECK, self.tmp], capture_output=True, text=True, timeout=120)
        return p.returncode, p.stdout, p.stderr

    def plant(self, rel, text):
        path = os.path.join(self.tmp, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        old = ""
        if os.path.exists(path):
            with open(path) as f:
                old = f.read()
        with open(path, "w") as f:
            f.write(text + old)

    def test_tests_may_use_test_headers_and_fakes(self):
        self.plant("src/killswitch/killswitch_test.cpp",
                   '#include "killswitch/lifecycle_test.h"\n#include "testing/fakeclock/fake_clock.h"\n')
        code, out, _ = self.run_check()
        self.assertEqual(code, 0, out)

    def test_tree_passes(self):
        code, out, _ = self.run_check()
        self.assertEqual(code, 0, out)
        self.assertIn("no upward or unlinked include", out)

    def test_planted_faults_fail(self):
        cases = [
            ("upward and unlinked include", "src/killswitch/dns_client.cpp", '#include "vpndri/default_dns.h"\n',
             ["src/killswitch/dns_client.cpp:1: vpndri/default_dns.h: upward include: killswitch (layer 6) -> vpndri (layer 7)",
              "src/killswitch/dns_client.cpp:1: vpndri/default_dns.h: includes vpndri but skyfarrow_killswitch does not link it"]),
            ("library code using a test fake", "src/dns/exec.cpp", '#include "testing/fakeclock/fake_clock.h"\n',
             ["src/dns/exec.cpp:1: testing/fakeclock/fake_clock.h: library code includes the test fake testing/fakeclock"]),
            ("library code using a test header beside the code", "src/app/app.cpp",
             '#include "killswitch/fakes_test.h"\n',
             ["src/app/app.cpp:1: killswitch/fakes_test.h: library code includes the test file fakes_test.h"]),
            ("library code using a test helper named testing_*", "src/killswitch/dns_client.cpp",
             '#include "killswitch/testing_rules.h"\n',
             ["src/killswitch/dns_client.cpp:1: killswitch/testing_rules.h: library code includes the test file testing_rules.h"]),
            ("library code using a test header by a relative name", "src/dns/exec.cpp", '#include "exec_test.h"\n',
             ["src/dns/exec.cpp:1: exec_test.h: library code includes the test file exec_test.h"]),
            ("library code using a testing/ package without the prefix", "src/app/app.cpp",
             '#include "addressservice/address_service.h"\n',
             ["src/app/app.cpp:1: addressservice/address_service.h: "
              "library code includes the test fake testing/addressservice"]),
            ("a generated header in a package below the IPC layer", "src/app/app.cpp",
             '#include "ipc/status.pb.h"\n',
             ["src/app/app.cpp:1: ipc/status.pb.h: generated header outside ipc, rpc, cli, cmd/iproute"]),
            ("a generated header in the local proxy, beside the CLI", "src/proxy/proxy.cpp",
             '#include "ipc/settings.pb.h"\n',
             ["src/proxy/proxy.cpp:1: ipc/settings.pb.h: generated header outside ipc, rpc, cli, cmd/iproute"]),
            ("a package the layer list does not name", "src/newpkg/CMakeLists.txt", "",
             ["src/newpkg: package newpkg is not in ARCHITECTURE.md's layer list"]),
        ]
        for name, rel, text, want in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.plant(rel, text)
                code, out, err = self.run_check()
                self.assertEqual(code, 1, out)
                self.assertEqual(out.splitlines(), want)
                self.assertIn(f"check-layers: {len(want)} fault(s)", err)


if __name__ == "__main__":
    unittest.main()
