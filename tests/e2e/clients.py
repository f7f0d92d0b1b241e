"""The real clients on the shipped module: pkcs11-tool runs and PyKCS11;
the servers the client tests start."""

import os
import re
import select
import socket
import subprocess
import time

import PyKCS11

from harness import module_path, pkcs11_tool


def listed_slots(stack, *args):
    """pkcs11-tool -L (or -T) as {slot id: {"name": ..., field: value}};
    a slot without a token reads {"name": ..., "empty": True}."""
    out = pkcs11_tool(stack, *args).stdout
    slots, current = {}, None
    for line in out.splitlines():
        # "Slot <position in the list> (<slot ID>): <description>"
        m = re.match(r"Slot \d+ \((0x[0-9a-f]+)\): (.*)$", line)
        if m:
            current = slots.setdefault(int(m.group(1), 16), {"name": m.group(2).strip()})
            continue
        if line.strip() == "(empty)" and current is not None:
            current["empty"] = True
            continue
        m = re.match(r"\s+(\S[^:]*?)\s*: ?(.*)$", line)
        if m and current is not None:
            current[m.group(1)] = m.group(2).strip()
    return slots


def mechanisms(stack, slot):
    """pkcs11-tool -M lines for a slot."""
    out = pkcs11_tool(stack, "-M", "--slot", str(slot)).stdout
    return [line.strip() for line in out.splitlines()[1:] if line.strip()]


def pykcs11():
    """The module loaded and initialised in this process (after the stack
    has set PCSCLITE_CSOCK_NAME)."""
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module_path())
    return lib


def text(value):
    """A blank-padded PKCS#11 text field without its padding."""
    return value.rstrip(" ") if isinstance(value, str) else bytes(value).decode().rstrip(" ")


class Server:
    """A server a client test starts (s_server, sshd, p11-kit server): its
    output is read as it comes, and it is stopped at the test's end."""

    def __init__(self, argv, env=None, stdin=subprocess.DEVNULL):
        self.argv = argv
        self.proc = subprocess.Popen(argv, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.output = b""

    def wait_for(self, pattern, timeout=20):
        """The match of the regular expression in the output so far, waiting
        for it; None when the server ends or the time runs out first."""
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.text())
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], min(left, 0.2))
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return None
                self.output += chunk

    def text(self):
        return self.output.decode(errors="replace")

    def finish(self, timeout=10):
        """All its output, once it has ended (stopped after the timeout)."""
        try:
            rest, _ = self.proc.communicate(timeout=timeout)  # closes its input
        except subprocess.TimeoutExpired:
            self.stop()
            rest = self.proc.stdout.read() if not self.proc.stdout.closed else b""
        self.output += rest or b""
        return self.text()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
