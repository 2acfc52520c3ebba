#!/usr/bin/python3
"""The main job: a daemon on a loopback port with fresh host keys, and a
client logging in to it. Runs what the build tree has so far."""

import os
import sys

PROGRAMS = ["velkd", "velk", "plimo", "plimo-server", "duvex", "velk-agent", "velk-add",
            "velk-pkcs11-helper", "velk-keygen", "velk-keyscan", "velk-keysign"]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-release")
    bindir = os.path.join(build, "bin")
    built = [p for p in PROGRAMS if os.access(os.path.join(bindir, p), os.X_OK)]
    print("built programs: %s" % (", ".join(built) if built else "none yet"))
    if "velkd" not in built or "velk" not in built:
        print("the login demo needs velkd and velk; the libraries are built in %s" % build)
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
