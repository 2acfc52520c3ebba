"""The harness itself: ports, process clean-up and accounts."""

import os
import socket
import subprocess
import time
import unittest

import harness


class HarnessTest(harness.VelkTestCase):
    def test_free_port_is_bindable_on_both_loopbacks(self):
        port = harness.free_port()
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.bind((host, port))

    def test_stop_all_ends_the_whole_process_group(self):
        proc = self.procs.start(["/bin/sh", "-c", "sleep 60 & echo $!; wait"])
        child = int(proc.stdout.readline())
        self.procs.stop_all()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                os.kill(child, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            self.fail("background child survived")

    def test_run_bounds_time(self):
        with self.assertRaises(subprocess.TimeoutExpired):
            harness.run(["sleep", "5"], timeout=0.2)

    def test_accounts_are_idempotent(self):
        self.require_root()
        first = harness.ensure_user("velktest-h", groups=("velktest-hg",))
        second = harness.ensure_user("velktest-h", groups=("velktest-hg",))
        self.assertEqual(first.pw_uid, second.pw_uid)
        out = subprocess.run(["id", "-Gn", "velktest-h"], stdout=subprocess.PIPE, check=True)
        self.assertIn("velktest-hg", out.stdout.decode().split())
        harness.ensure_privsep()
        st = os.stat("/var/empty")
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (0, 0o755))


if __name__ == "__main__":
    unittest.main()
