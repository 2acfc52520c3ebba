"""Roaming: velk asks for it only from servers that offer resuming, a
server that refuses leaves the session running, a grant sets up the resend
buffer, and a lost connection without a terminal to resume from ends velk
with 255 instead of a success."""

import os
import socket
import struct
import subprocess
import threading
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import paramiko

RESUME = "resume@velk.dev"
ROAMING = "roaming@velk.dev"
TIMEOUT = 60.0


class ParamikoServer(threading.Thread):
    """A paramiko server that offers resuming in its KEXINIT and answers the
    roaming request with grant (a tuple of u32 fields) or a refusal."""

    def __init__(self, test, grant, drop_after_grant=False):
        super().__init__(daemon=True)
        self.test = test
        self.grant = grant
        self.drop_after_grant = drop_after_grant
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.host_key = paramiko.ECDSAKey.generate()
        self.requests = []
        self.granted = threading.Event()
        self.transport = None

    def run(self):
        sock, _ = self.listener.accept()
        self.sock = sock
        t = paramiko.Transport(sock)
        self.transport = t
        # Group exchange would make paramiko re-validate the list (without moduli).
        t._preferred_kex = tuple(k for k in t._preferred_kex if "group-exchange" not in k) + (RESUME,)
        t.add_server_key(self.host_key)
        outer = self

        class Server(paramiko.ServerInterface):
            def get_allowed_auths(self, username):
                return "none"

            def check_auth_none(self, username):
                return paramiko.AUTH_SUCCESSFUL

            def check_channel_request(self, kind, chanid):
                return paramiko.OPEN_SUCCEEDED

            def check_channel_exec_request(self, channel, command):
                def reply():
                    if outer.drop_after_grant:
                        outer.granted.wait(TIMEOUT)
                        sock.shutdown(socket.SHUT_RDWR)  # the network goes away
                        return
                    channel.sendall(b"served\n")
                    channel.send_exit_status(0)
                    channel.close()
                threading.Thread(target=reply, daemon=True).start()
                return True

            def check_global_request(self, kind, msg):
                outer.requests.append(kind)
                if kind != ROAMING or not outer.grant:
                    return False
                outer.granted.set()
                return outer.grant

        t.start_server(server=Server())
        t.join(TIMEOUT)

    def stop(self):
        if self.transport is not None:
            self.transport.close()
        self.listener.close()


class RoamingTest(harness.VelkTestCase):
    def velk_argv(self, port, *args):
        known = self.path("known_hosts")
        return [harness.program("velk"), "-v", "-F", "/dev/null", "-p", str(port), "-l", "roamer",
                "-o", "UserKnownHostsFile=%s" % known, "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes"] + list(args) + ["127.0.0.1", "run"]

    def serve(self, grant, drop_after_grant=False):
        server = ParamikoServer(self, grant, drop_after_grant)
        server.start()
        self.addCleanup(server.stop)
        return server

    def test_velkd_is_not_asked(self):
        self.require_program("velkd")
        velkd = harness.start_velkd(self, "UsePAM no\n")
        result = harness.run(self.velk_argv(velkd.port), env={"HOME": self.tmp}, timeout=TIMEOUT)
        err = result.stderr.decode(errors="replace")
        self.assertIn("Roaming not allowed by server", err)
        self.assertNotIn("roaming", velkd.log().replace("Roaming not allowed", ""))

    def test_a_refusal_leaves_the_session_running(self):
        server = self.serve(grant=None)
        result = harness.run(self.velk_argv(server.port), env={"HOME": self.tmp}, timeout=TIMEOUT)
        err = result.stderr.decode(errors="replace")
        self.assertEqual((result.returncode, result.stdout), (0, b"served\n"), err)
        self.assertIn("Server denied roaming", err)
        self.assertIn(ROAMING, server.requests)

    def test_a_grant_sets_up_the_resend_buffer(self):
        # roaming id, cookie (two halves), two keys (two halves each), wanted buffer
        grant = (7, 0x01020304, 0x05060708, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 1 << 20)
        server = self.serve(grant=grant)
        result = harness.run(self.velk_argv(server.port), env={"HOME": self.tmp}, timeout=TIMEOUT)
        err = result.stderr.decode(errors="replace")
        self.assertEqual((result.returncode, result.stdout), (0, b"served\n"), err)
        self.assertIn("Roaming enabled", err)
        self.assertNotIn("bad buffer size", err)

    def test_a_lost_connection_without_a_terminal_is_a_failure(self):
        grant = (7, 1, 2, 3, 4, 5, 6, 65536)
        server = self.serve(grant=grant, drop_after_grant=True)
        result = harness.run(self.velk_argv(server.port), env={"HOME": self.tmp}, timeout=TIMEOUT)
        err = result.stderr.decode(errors="replace")
        self.assertIn("Roaming enabled", err)
        self.assertEqual(result.returncode, 255, err)
        self.assertNotIn("[connection suspended", err)


if __name__ == "__main__":
    unittest.main()
