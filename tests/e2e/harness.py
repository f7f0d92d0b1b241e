"""End-to-end harness: a private pcscd with vpcd virtual readers, and card
simulators served to them by the vpcd bridge.

    with Stack(entries=3) as stack:          # 6 readers
        stack.insert(0, "jacarta")           # reader 0 gets a JaCarta
        run(["pkcs11-tool", "--module", MODULE, "-L"], env=stack.env)
        stack.remove(0)

Each stack lives in its own directory with its own ports, so stacks of
parallel tests do not meet. As root, pcscd runs in a private mount
namespace with the stack's directory bound on /run/pcscd (pcscd 1.9.9
always creates its socket there); clients find the socket through
PCSCLITE_CSOCK_NAME. Everything the stack starts, it stops by PID; every
wait is bounded and fails with what was expected and the logs."""

import atexit
import ctypes
import fcntl
import functools
import os
import random
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pcsc

HERE = Path(__file__).resolve().parent
VPCD_DRIVER = Path("/usr/lib/pcsc/drivers/serial/libifdvpcd.so")
SYSTEM_SOCKET_DIR = Path("/run/pcscd")
PORT_LOCKS = Path(tempfile.gettempdir()) / "vort-e2e-ports"
PORT_RANGE = (20000, 32000)  # below the ephemeral ports
PORT_BLOCK = 16  # ports per stack: 8 vpcd entries at most
READERS_PER_ENTRY = 2

# Skipped (not failed) only where a private pcscd cannot run at all.
SKIP_EXIT = 77
UNAVAILABLE = "pcscd cannot run here"


class Unavailable(Exception):
    """pcscd cannot run on this machine: the e2e tests are skipped."""


class HarnessError(Exception):
    """A part of the stack did not start or answer in time."""


def bridge_path():
    return os.environ.get("VORT_BRIDGE") or str(HERE.parents[1] / "build/default/tests/e2e/vort_vpcd_bridge")


def module_path():
    return os.environ.get("VORT_MODULE") or str(HERE.parents[1] / "build/default/libVORT_PKCS11.so")


@functools.cache
def _can_unshare():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    r = subprocess.run(["unshare", "--mount", "true"], capture_output=True, timeout=10)
    return r.returncode == 0


def _socket_alive(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(str(path))
        return True
    except OSError:
        return False
    finally:
        s.close()


def mode():
    """'private' (own mount namespace), 'shared' (the fixed socket path, one
    stack at a time), or raises Unavailable with the reason."""
    forced = os.environ.get("VORT_E2E_MODE")
    if forced in ("private", "shared"):
        return forced
    if _can_unshare():
        return "private"
    if os.access(SYSTEM_SOCKET_DIR, os.W_OK) or (not SYSTEM_SOCKET_DIR.exists() and os.access("/run", os.W_OK)):
        return "shared"
    raise Unavailable(f"{UNAVAILABLE}: no private mount namespace (needs root) "
                      f"and {SYSTEM_SOCKET_DIR} is not writable")


def check_tools():
    """Missing parts of the stack are a setup fault, not a reason to skip."""
    missing = [t for t in ("pcscd", "pkcs11-tool") if not shutil.which(t)]
    if not VPCD_DRIVER.exists():
        missing.append(f"vpcd driver {VPCD_DRIVER}")
    if not Path(bridge_path()).exists():
        missing.append(f"vpcd bridge {bridge_path()}")
    if missing:
        raise HarnessError("missing: " + ", ".join(missing) + " (scripts/deps.sh installs the packages)")


def _die_with_parent():
    # The stack's processes end with the test process, even when it is killed.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _stop(proc, grace=5.0):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(grace)


def _listeners(pid):
    """TCP ports that process pid listens on."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return set()
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if f[3] == "0A" and f[9] in inodes:  # 0A: LISTEN
                ports.add(int(f[1].rsplit(":", 1)[1], 16))
    return ports


def _port_free(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def _reserve_ports(count):
    """A block of free ports, held against other stacks by a lock file."""
    if count > PORT_BLOCK:
        raise HarnessError(f"a stack has {PORT_BLOCK // READERS_PER_ENTRY} vpcd entries at most")
    PORT_LOCKS.mkdir(exist_ok=True)
    rng = random.Random(os.getpid() ^ time.monotonic_ns())
    for _ in range(200):
        base = rng.randrange(PORT_RANGE[0], PORT_RANGE[1], PORT_BLOCK)
        lock = open(PORT_LOCKS / f"{base}.lock", "w")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        if all(_port_free(p) for p in range(base, base + count)):
            return base, lock
        lock.close()
    raise HarnessError(f"no block of {count} free TCP ports found in {PORT_RANGE}")


# The PC/SC client library reads PCSCLITE_CSOCK_NAME once per process, so
# the stacks of one process, one at a time, share one socket directory.
_active = False
_run_dir = None


def _process_run_dir():
    global _run_dir
    if _run_dir is None:
        _run_dir = Path(tempfile.mkdtemp(prefix="vort-e2e-run-"))
        atexit.register(shutil.rmtree, _run_dir, True)
    return _run_dir


class Card:
    """One simulated token in one reader, served by a bridge process."""

    def __init__(self, stack, reader, family, state_file, proc, log):
        self.stack, self.reader, self.family = stack, reader, family
        self.state_file, self.proc, self.log = state_file, proc, log
        # True while the family has no simulator yet: its card answers the
        # ATR and refuses every command.
        self.atr_only = False


class Stack:
    def __init__(self, entries=3, workdir=None, start_timeout=10.0):
        self.entries = entries
        self.start_timeout = start_timeout
        self._workdir_arg = workdir
        self.dir = None
        self.pcscd = None
        self.cards = {}
        self._port_lock = None
        self._shared_lock = None
        self._ctx = None
        self._owns_active = False
        self.started = []  # every process started, for the record

    # ------------------------------------------------------------ names

    @property
    def reader_count(self):
        return self.entries * READERS_PER_ENTRY

    def reader_name(self, i):
        entry, slot = divmod(i, READERS_PER_ENTRY)
        return f"Virtual PCD {entry} 00 {slot:02d}"

    def port(self, i):
        return self.base_port + i

    # ------------------------------------------------------------ lifecycle

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.mode = mode()
        check_tools()
        global _active
        if _active:
            raise HarnessError("one stack at a time per process")
        self.dir = Path(self._workdir_arg or tempfile.mkdtemp(prefix="vort-e2e-"))
        self.conf_dir = self.dir / "reader.conf.d"
        self.conf_dir.mkdir(parents=True, exist_ok=True)
        if self.mode == "shared":
            self._take_shared_socket()
            self.run_dir = SYSTEM_SOCKET_DIR
        else:
            self.run_dir = _process_run_dir()
        self.socket_path = self.run_dir / "pcscd.comm"
        self.env = dict(os.environ, PCSCLITE_CSOCK_NAME=str(self.socket_path))
        os.environ["PCSCLITE_CSOCK_NAME"] = str(self.socket_path)
        _active = True
        self._owns_active = True

        for attempt in range(3):
            self.base_port, self._port_lock = _reserve_ports(self.reader_count)
            self._write_config()
            self._start_pcscd()
            taken = self._wait_listening({self.port(i) for i in range(self.reader_count)})
            if not taken:
                break
            # Another program took a port between the check and pcscd's bind.
            self._stop_pcscd()
            self._port_lock.close()
            self._port_lock = None
        else:
            raise HarnessError(f"pcscd could not listen on vpcd ports {sorted(taken)} (three tries): "
                               "taken by another program\n" + self.pcscd_log())
        self._ctx = pcsc.Context()
        names = self._ctx.readers()
        expected = [self.reader_name(i) for i in range(self.reader_count)]
        if names != expected:
            raise HarnessError(f"pcscd lists readers {names}, expected {expected}\n" + self.pcscd_log())

    def _stop_cards_and_context(self):
        for reader in list(self.cards):
            self._stop_card(reader)
        if self._ctx:
            self._ctx.close()
            self._ctx = None

    def stop(self):
        global _active
        self._stop_cards_and_context()
        self._stop_pcscd()
        for lock in (self._port_lock, self._shared_lock):
            if lock:
                lock.close()
        self._port_lock = self._shared_lock = None
        if self.dir and not self._workdir_arg and not os.environ.get("VORT_E2E_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)
        if self._owns_active:
            _active = self._owns_active = False

    def _take_shared_socket(self):
        SYSTEM_SOCKET_DIR.mkdir(exist_ok=True)
        lock = open(Path(tempfile.gettempdir()) / "vort-e2e-shared-pcscd.lock", "w")
        deadline = time.monotonic() + 60
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise HarnessError("another e2e stack held the shared pcscd socket for 60 s")
                time.sleep(0.1)
        self._shared_lock = lock
        if _socket_alive(SYSTEM_SOCKET_DIR / "pcscd.comm"):
            raise HarnessError(f"another pcscd serves {SYSTEM_SOCKET_DIR}/pcscd.comm: "
                               "stop it, or run the e2e tests as root (private mount namespace)")

    def _write_config(self):
        lines = []
        for e in range(self.entries):
            # Entries that share one driver file alias each other's readers:
            # each gets its own copy.
            driver = self.dir / f"libifdvpcd-{e}.so"
            shutil.copyfile(VPCD_DRIVER, driver)
            port = self.port(e * READERS_PER_ENTRY)
            lines += [f'FRIENDLYNAME "Virtual PCD {e}"', f"DEVICENAME /dev/null:{port}",
                      f"LIBPATH {driver}", f"CHANNELID {port}", ""]
        # One file keeps the readers in this order (a directory is read in
        # no fixed order).
        (self.conf_dir / "vpcd").write_text("\n".join(lines))

    def _start_pcscd(self):
        args = ["pcscd", "-f", "-c", str(self.conf_dir)]
        if os.environ.get("VORT_E2E_DEBUG"):
            args += ["-d", "-a"]
        if self.mode == "private":
            for stale in ("pcscd.comm", "pcscd.pid"):  # left by a pcscd that was killed
                (self.run_dir / stale).unlink(missing_ok=True)
            SYSTEM_SOCKET_DIR.mkdir(exist_ok=True)  # the mount point
            cmd = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                   'mount --bind "$0" /run/pcscd && exec "$@"', str(self.run_dir), *args]
        else:
            cmd = args
        self._pcscd_log = self.dir / "pcscd.log"
        with open(self._pcscd_log, "ab") as log:  # a restart adds to it
            self.pcscd = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                          preexec_fn=_die_with_parent)
        self.started.append(self.pcscd)

    def _wait_listening(self, ports):
        """Waits until pcscd listens on all ports and its socket is up;
        returns the ports it could not take (empty when all is well)."""
        deadline = time.monotonic() + self.start_timeout
        while True:
            if self.pcscd.poll() is not None:
                raise HarnessError(f"pcscd exited with status {self.pcscd.returncode}\n" + self.pcscd_log())
            have = _listeners(self.pcscd.pid)
            up = self.socket_path.exists() and _socket_alive(self.socket_path)
            if up and ports <= have:
                return set()
            if up and "init failed" in self.pcscd_log():
                return ports - have
            if time.monotonic() > deadline:
                raise HarnessError(f"pcscd not ready within {self.start_timeout} s (socket up: {up}, "
                                   f"ports missing: {sorted(ports - have)})\n" + self.pcscd_log())
            time.sleep(0.02)

    def _stop_pcscd(self):
        if self.pcscd:
            _stop(self.pcscd)
            self.pcscd = None

    def restart_pcscd(self, timeout=10.0):
        """Kills pcscd (as a crash would) and starts it again on the same
        socket, readers and ports; every card goes back into its reader
        from its state file (a bridge ends with the reader it served) and
        pcscd shows it again before this returns. Clients of the old pcscd
        keep running."""
        self.kill_pcscd()
        self.start_pcscd(timeout)

    def kill_pcscd(self):
        """Kills pcscd and ends the bridges; start_pcscd() puts every card
        back from its state file."""
        self._parked = {r: (c.family, c.state_file) for r, c in self.cards.items()}
        if self.pcscd:
            self.pcscd.kill()
            self.pcscd.wait(5)
            self.pcscd = None
        self._stop_cards_and_context()

    def start_pcscd(self, timeout=10.0):
        """Starts pcscd again after kill_pcscd(), with the cards it parked."""
        cards, self._parked = getattr(self, "_parked", {}), {}
        self._start_pcscd()
        taken = self._wait_listening({self.port(i) for i in range(self.reader_count)})
        if taken:
            raise HarnessError(f"restarted pcscd could not listen on vpcd ports {sorted(taken)}\n" + self.pcscd_log())
        self._ctx = pcsc.Context()
        for reader, (family, state_file) in cards.items():
            self._start_bridge(reader, family, state_file, timeout)
        for reader in cards:
            self._ctx.wait_for(self.reader_name(reader), present=True, timeout=timeout)

    def pcscd_log(self):
        try:
            return "--- pcscd log\n" + self._pcscd_log.read_text(errors="replace")[-4000:]
        except (OSError, AttributeError):
            return ""

    # ------------------------------------------------------------ cards

    def insert(self, reader, family, state_file=None, timeout=10.0):
        """Puts a simulated token of family into reader and waits until
        pcscd shows it. The same state_file re-inserts the same token."""
        card = self._start_bridge(reader, family, state_file, timeout)
        self._ctx.wait_for(self.reader_name(reader), present=True, timeout=timeout)
        return card

    def insert_all(self, cards, timeout=10.0):
        """insert() for {reader: family} at once: pcscd polls all readers
        in the same round."""
        for reader, family in cards.items():
            self._start_bridge(reader, family, None, timeout)
        for reader in cards:
            self._ctx.wait_for(self.reader_name(reader), present=True, timeout=timeout)

    def _start_bridge(self, reader, family, state_file, timeout):
        if reader in self.cards:
            raise HarnessError(f"reader {reader} already holds a card")
        state_file = Path(state_file or self.dir / f"card-{reader}-{family}.state")
        log = self.dir / f"bridge-{reader}.log"
        cmd = [bridge_path(), "--family", family, "--port", str(self.port(reader)), "--state", str(state_file),
               "--connect-timeout", str(int(timeout * 1000))]
        if os.environ.get("VORT_E2E_DEBUG"):
            cmd.append("--trace")
        if os.environ.get("VORT_E2E_TAP"):
            cmd += ["--tap", str(self.tap_path(reader))]
        with open(log, "ab") as err:
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                    preexec_fn=_die_with_parent)
        self.started.append(proc)
        card = Card(self, reader, family, state_file, proc, log)
        self.cards[reader] = card
        line = self._read_line(proc, timeout)
        if not line.startswith("inserted"):
            self._stop_card(reader)
            raise HarnessError(f"bridge for reader {reader} ({family}) did not connect: "
                               f"{log.read_text(errors='replace').strip()}\n" + self.pcscd_log())
        card.atr_only = line.split()[-1] == "atr-only"
        return card

    def tap_path(self, reader):
        """With VORT_E2E_TAP set, the bridge of the reader appends every
        command ("> hex") and reply ("< hex") to this file."""
        return self.dir / f"tap-{reader}.log"

    def remove(self, reader, timeout=5.0):
        """Pulls the token out of reader and waits until pcscd sees it gone."""
        self._stop_card(reader)
        self._ctx.wait_for(self.reader_name(reader), present=False, timeout=timeout)

    def _stop_card(self, reader):
        card = self.cards.pop(reader, None)
        if card:
            _stop(card.proc)
            card.proc.stdout.close()

    @staticmethod
    def _read_line(proc, timeout):
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        if not sel.select(timeout):
            return ""
        return proc.stdout.readline().decode(errors="replace")

    def state(self, reader):
        return self._ctx.state(self.reader_name(reader))

    def pcsc(self):
        return self._ctx


def run(cmd, env, timeout=30, check=True):
    """Runs a client program as a user would; bounded in time."""
    try:
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, errors="replace", timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise HarnessError(f"{' '.join(cmd)} did not finish within {timeout} s") from e
    if check and r.returncode != 0:
        raise HarnessError(f"{' '.join(cmd)} exited with {r.returncode}\n{r.stdout}{r.stderr}")
    return r


def pkcs11_tool(stack, *args, check=True, timeout=30):
    return run(["pkcs11-tool", "--module", module_path(), *args], stack.env, timeout, check)


def preflight():
    """Prints why the e2e tests are skipped, or the mode they run in."""
    try:
        m = mode()
    except Unavailable as e:
        print(f"e2e: skipped: {e}")
        return SKIP_EXIT
    print(f"e2e: pcscd runs in {'a private mount namespace' if m == 'private' else 'the shared socket path'}")
    return 0


def serve(families, command):
    """Runs command beside a stack with one token of each family, reader by
    reader; PCSCLITE_CSOCK_NAME in its environment points at the
    stack, VORT_E2E_STACK_DIR at its directory (logs, state files, taps)."""
    try:
        with Stack(entries=(len(families) + READERS_PER_ENTRY - 1) // READERS_PER_ENTRY) as stack:
            stack.insert_all(dict(enumerate(families)))
            env = dict(stack.env, VORT_E2E_STACK_DIR=str(stack.dir))
            return subprocess.run(command, env=env).returncode
    except Unavailable as e:
        print(e, file=sys.stderr)
        return SKIP_EXIT
    except HarnessError as e:
        print(f"e2e stack: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


def main(argv):
    if not argv or argv[0] == "check":
        return preflight()
    if argv[0] == "serve" and "--" in argv:
        cut = argv.index("--")
        return serve(argv[1:cut], argv[cut + 1:])
    print("usage: harness.py [check]\n"
          "       harness.py serve FAMILY... -- COMMAND...   (families: idc kaztoken jacarta et72k ...)",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
