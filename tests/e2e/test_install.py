"""The install step: `cmake --install` of this build into a staging
directory (DESTDIR) puts every program the build made where the paths table
says - the daemon in sbin, the helpers other programs start in the helper
directory (velk-keysign set-uid root), the rest in bin - the daemon's PAM
service file and the moduli file, and nothing else."""

import os
import re
import shutil
import stat
import subprocess
import unittest

import harness

SBIN = {"velkd"}
LIBEXEC = {"plimo-server", "velk-keysign", "velk-pkcs11-helper"}
SETUID = {"velk-keysign"}
PAM_SERVICE = "/etc/pam.d/velkd"


def cache_setting(name):
    with open(os.path.join(harness.BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"%s:[A-Z]+=(.*)$" % re.escape(name), line.rstrip("\n"))
            if m:
                return m.group(1)
    raise KeyError(name)


class InstallTest(harness.VelkTestCase):
    def test_every_program_lands_where_the_paths_table_says(self):
        if shutil.which("cmake") is None:
            self.skipTest("cmake is not installed")
        built = sorted(p for p in os.listdir(os.path.join(harness.BUILD_DIR, "bin"))
                       if os.access(harness.program(p), os.X_OK))
        self.assertIn("velkd", built)
        stage = self.path("stage")
        result = harness.run(["cmake", "--install", harness.BUILD_DIR], env={"DESTDIR": stage}, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))

        prefix = cache_setting("CMAKE_INSTALL_PREFIX")
        libexec = cache_setting("VELK_LIBEXECDIR")
        expected = {}
        for prog in built:
            where = (os.path.join(prefix, "sbin") if prog in SBIN else libexec if prog in LIBEXEC
                     else os.path.join(prefix, "bin"))
            expected[os.path.join(where, prog)] = prog
        expected[PAM_SERVICE] = "velkd"
        data_files = {PAM_SERVICE}
        if os.path.exists(os.path.join(harness.SOURCE_DIR, "data", "moduli")):
            moduli = os.path.join(cache_setting("VELK_SYSCONFDIR"), "moduli")
            expected[moduli] = "moduli"
            data_files.add(moduli)
        installed = {}
        for root, _, files in os.walk(stage):
            for name in files:
                installed["/" + os.path.relpath(os.path.join(root, name), stage)] = name
        self.assertEqual(installed, expected)

        for path, prog in expected.items():
            with self.subTest(path=path):
                st = os.stat(stage + path)
                mode = stat.S_IMODE(st.st_mode)
                want = 0o644 if path in data_files else 0o4755 if prog in SETUID else 0o755
                self.assertEqual(mode, want, oct(mode))
                if harness.is_root():
                    self.assertEqual(st.st_uid, 0)

        # An installed daemon starts from its new place.
        velkd = harness.Velkd(self, key_types=("ecdsa",))
        r = harness.run([stage + os.path.join(prefix, "sbin", "velkd"), "-t", "-f", velkd.config_file])
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
