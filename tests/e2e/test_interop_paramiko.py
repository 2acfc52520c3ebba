"""velk against a paramiko server that sends a channel request at the moment
velk's CLOSE of a forwarded connection arrives, so the request crosses the
CLOSE: velk must not answer it, since the server frees the channel once its
own CLOSE is out."""

import logging
import socket
import threading
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    try:
        import paramiko
        from paramiko.common import MSG_CHANNEL_CLOSE, cMSG_CHANNEL_REQUEST
        from paramiko.message import Message
    except ImportError:  # pragma: no cover - the setup script installs it
        paramiko = None

TIMEOUT = 60.0


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


@unittest.skipIf(paramiko is None, "paramiko is not installed")
class CrossingRequestTest(harness.VelkTestCase):

    def test_a_request_that_crosses_our_close_gets_no_reply(self):
        self.require_program("velk")
        key = paramiko.ECDSAKey.generate()
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        records = Records()
        logger = logging.getLogger("paramiko")
        logger.addHandler(records)
        old_level = logger.level
        logger.setLevel(logging.DEBUG)
        self.addCleanup(logger.setLevel, old_level)
        self.addCleanup(logger.removeHandler, records)
        transports = []
        channels = []
        self.addCleanup(lambda: [t.close() for t in transports])

        class Server(paramiko.ServerInterface):
            def get_allowed_auths(self, username):
                return "password"

            def check_auth_password(self, username, password):
                return paramiko.AUTH_SUCCESSFUL

            def check_channel_request(self, kind, chanid):
                return paramiko.OPEN_SUCCEEDED if kind == "direct-tcpip" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

            def check_channel_direct_tcpip_request(self, chanid, origin, destination):
                return paramiko.OPEN_SUCCEEDED

        def echo(chan):
            # What arrives goes back, then EOF: velk then closes the channel.
            data = b""
            while True:
                chunk = chan.recv(65536)
                if not chunk:
                    break
                data += chunk
            chan.sendall(data)
            chan.shutdown_write()

        table = paramiko.Transport._channel_handler_table
        original = table[MSG_CHANNEL_CLOSE]

        def handle_close(chan, m):
            # Between the peer's CLOSE and ours, a request that wants a reply.
            request = Message()
            request.add_byte(cMSG_CHANNEL_REQUEST)
            request.add_int(chan.remote_chanid)
            request.add_string("crossing@" + harness.vendor_domain())
            request.add_boolean(True)
            chan.transport._send_user_message(request)
            records.lines.append("crossing request sent")
            original(chan, m)

        def serve():
            conn, _ = listener.accept()
            t = paramiko.Transport(conn)
            transports.append(t)
            t.add_server_key(key)
            t.start_server(server=Server())
            # The listener check of wait_for_port is a connection too.
            while True:
                chan = t.accept(TIMEOUT)
                if chan is None:
                    return
                channels.append(chan)  # a channel paramiko lets go of is closed at once
                threading.Thread(target=echo, args=(chan,), daemon=True).start()

        table[MSG_CHANNEL_CLOSE] = handle_close
        self.addCleanup(table.__setitem__, MSG_CHANNEL_CLOSE, original)
        server = threading.Thread(target=serve, daemon=True)
        server.start()
        known = self.write_file("known_hosts", "[127.0.0.1]:%d %s %s\n" % (port, key.get_name(), key.get_base64()))
        askpass = self.write_file("askpass", "#!/bin/sh\necho any\n", mode=0o700)
        forward = harness.free_port()
        velk = self.procs.start(
            [harness.program("velk"), "-F", "/dev/null", "-p", str(port), "-l", "anyone",
             "-o", "UserKnownHostsFile=" + known, "-o", "GlobalKnownHostsFile=/dev/null",
             "-o", "StrictHostKeyChecking=yes", "-N", "-L", "%d:127.0.0.1:9" % forward, "127.0.0.1"],
            env={"DISPLAY": ":0", "VELK_ASKPASS": askpass})
        harness.wait_for_port(forward, proc=velk, timeout=TIMEOUT)
        with socket.create_connection(("127.0.0.1", forward), timeout=TIMEOUT) as s:
            s.sendall(b"through and back")
            s.shutdown(socket.SHUT_WR)
            back = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                back += chunk
        self.assertEqual(back, b"through and back")
        harness.wait_for(lambda: "crossing request sent" in records.lines, timeout=TIMEOUT,
                         what="the request crossing velk's CLOSE")
        # velk ends; whatever it sent has been read once the server's transport ends.
        self.procs.stop(velk)
        transports[0].join(TIMEOUT)
        self.assertFalse(transports[0].is_alive())
        self.assertEqual([line for line in records.lines if "dead channel" in line], [], records.lines)

if __name__ == "__main__":
    unittest.main()
