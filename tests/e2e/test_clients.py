"""The installed module in the clients users run: p11-kit and p11tool,
NSS, OpenSSL 3 with its PKCS#11 provider, ssh-keygen and pkcs11-tool,
through the private pcscd. Each class installs the module into a prefix
of its own and registers the installed module file with p11-kit."""

import hashlib
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path
from urllib.parse import quote

import PyKCS11

import applet
import test_idcard
import test_kaztoken
from clients import Server, free_port, text
from e2ecase import TokenCase, openssl
from harness import HarnessError

HERE = Path(__file__).resolve().parent
SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")


def build_dir():
    return os.environ.get("VORT_BUILD_DIR") or str(HERE.parents[1] / "build/default")


def provider_path():
    """The OpenSSL PKCS#11 provider, or None where it is not installed."""
    out = openssl("version", "-m").stdout
    m = re.search(r'MODULESDIR: "([^"]+)"', out)
    path = Path(m.group(1) if m else "/usr/lib/x86_64-linux-gnu/ossl-modules") / "pkcs11.so"
    return path if path.exists() else None


def sanitizer_conflict(client):
    """Why a client cannot load the module built with the sanitizers, or None."""
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        return None
    return {"gnutls": "GnuTLS's p11-kit hangs at exit in freelocale under the preloaded ASan runtime",
            "provider": "the OpenSSL provider opens the module with RTLD_DEEPBIND, which ASan refuses"}[client]


class ClientCase(TokenCase):
    """One token in reader 0; MODEL, KEY_ID (the RSA key's CKA_ID, hex)
    and certificate() (the DER the card holds for that key) name it."""

    MODEL = None
    KEY_ID = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls._install()
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def _install(cls):
        cls.root = Path(tempfile.mkdtemp(prefix="vort-e2e-clients-"))
        cls.root.chmod(0o755)
        prefix = cls.root / "prefix"
        r = subprocess.run([os.environ.get("VORT_CMAKE", "cmake"), "--install", build_dir(), "--prefix", str(prefix)],
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise HarnessError(f"cmake --install failed\n{r.stdout}{r.stderr}")
        module_file = prefix / "share/p11-kit/modules/vort.module"
        cls.module = re.search(r"^module: (.+)$", module_file.read_text(), re.M).group(1)
        assert Path(cls.module).is_file() and Path(cls.module).parent.name == "pkcs11", cls.module

        # p11-kit reads no user configuration in a program run by root, and
        # the system's belongs to the machine: as root the clients run as
        # nobody, whose home holds the installed module file. OpenSC's
        # module is switched off there, so that no other module speaks to
        # the test's cards.
        cls.home = cls.root / "home"
        modules = cls.home / ".config/pkcs11/modules"
        modules.mkdir(parents=True)
        shutil.copy(module_file, modules / "vort.module")
        (modules / "opensc-pkcs11.module").write_text("module: opensc-pkcs11.so\nenable-in: vort-none\n")
        cls.user = pwd.getpwnam("nobody") if os.getuid() == 0 else None
        if cls.user:
            for path in [cls.home, *cls.home.rglob("*")]:
                os.chown(path, cls.user.pw_uid, cls.user.pw_gid)
            # The PC/SC socket's directory, which only root may enter.
            socket_dir = Path(cls.stack.env["PCSCLITE_CSOCK_NAME"]).parent
            socket_dir.chmod(socket_dir.stat().st_mode | 0o011)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.tmp.chmod(0o777)

    # ------------------------------------------------------------ helpers

    def as_user(self, cmd, env=None):
        """The command line and environment that run a client as the user
        whose p11-kit configuration holds the module."""
        full_env = dict(self.stack.env, HOME=str(self.home), **(env or {}))
        full_env.pop("XDG_CONFIG_HOME", None)
        prefix = []
        if self.user:
            prefix = ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}", "--clear-groups", "--"]
        return prefix + list(cmd), full_env

    def client(self, *cmd, env=None, timeout=30, input=None):
        """A client run as that user; it must succeed."""
        argv, full_env = self.as_user(cmd, env)
        stdin = {} if input is not None else {"stdin": subprocess.DEVNULL}
        try:
            r = subprocess.run(argv, env=full_env, capture_output=True, text=True, errors="replace",
                               timeout=timeout, input=input, **stdin)
        except subprocess.TimeoutExpired:
            self.fail(f"{' '.join(cmd)} did not finish within {timeout} s")
        self.assertEqual(r.returncode, 0, f"{' '.join(cmd)}\n{r.stdout}{r.stderr}")
        return r

    def certificate_public_pem(self):
        return self.certificate_pem(self.certificate())

    def request_public_pem(self, request, form):
        return openssl("req", "-inform", form, "-in", str(request), "-pubkey", "-noout").stdout.encode()

    def certificate_file(self):
        """The token's certificate as a PEM file."""
        r = openssl("x509", "-inform", "der", "-in", self.write("token.der", self.certificate()),
                    "-out", str(self.tmp / "token.pem"))
        self.assertEqual(r.returncode, 0, r.stderr)
        return str(self.tmp / "token.pem")

    def server(self, *cmd, env=None, stdin=subprocess.DEVNULL):
        """A server process, stopped at the end of the test."""
        s = Server(list(cmd), env=env, stdin=stdin)
        self.addCleanup(s.stop)
        return s

    def pem_to_der(self, pem):
        r = openssl("x509", "-outform", "der", "-in", self.write("in.pem", pem.encode()),
                    "-out", str(self.tmp / "out.der"))
        self.assertEqual(r.returncode, 0, r.stderr)
        return (self.tmp / "out.der").read_bytes()

    def digest_info(self, data):
        return SHA256_DIGEST_INFO + hashlib.sha256(data).digest()

    def verify_sha256(self, data, signature):
        """A PKCS#1 v1.5 SHA-256 signature, checked against the certificate."""
        r = openssl("dgst", "-sha256", "-verify", self.write("cert-pub.pem", self.certificate_public_pem()),
                    "-signature", self.write("sig.bin", signature), self.write("signed", data))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Verified OK", r.stdout)

    def token_url(self):
        """The URL p11tool --list-tokens prints for the token of this module."""
        out = self.client("p11tool", "--list-tokens").stdout
        for block in out.split("\n\n"):
            url = re.search(r"URL: (pkcs11:\S+)", block)
            if url and f"Module: {self.module}" in block and f"model={self.MODEL}" in url.group(1):
                return url.group(1)
        self.fail(f"p11tool lists no {self.MODEL} token of {self.module}:\n{out}")

    def token_label(self):
        self.p11().getSlotList()
        return text(self.p11().getTokenInfo(int(self.SLOT)).label)

    def token_uri(self):
        """The token by model and label, as a user writes it."""
        return f"pkcs11:model={self.MODEL};token={quote(self.token_label())}"

    def object_uri(self, kind, token=None):
        return f"{token or self.token_uri()};id=%{self.KEY_ID};type={kind}"


class ClientTests:
    """The clients' flows for a ClientCase."""

    # ------------------------------------------------------------ p11-kit

    def test_p11_kit_lists_the_installed_module_and_its_token(self):
        out = self.client("p11-kit", "list-modules").stdout
        self.assertRegex(out, rf"(?m)^vort: {re.escape(self.module)}$")
        self.assertIn(f"model: {self.MODEL.replace('%20', ' ')}", out)
        # Programs that load p11-kit's proxy see the token too.
        proxy = subprocess.run(["pkg-config", "--variable=proxy_module", "p11-kit-1"], capture_output=True,
                               text=True, timeout=30).stdout.strip()
        self.assertTrue(proxy, "pkg-config does not know p11-kit's proxy module")
        out = self.client("pkcs11-tool", "--module", proxy, "-T").stdout
        self.assertIn(self.MODEL.replace("%20", " "), out)

    def test_p11_kit_server_forwards_the_token_to_its_client_module(self):
        client_module = Path(subprocess.run(["pkg-config", "--variable=p11_module_path", "p11-kit-1"],
                                            capture_output=True, text=True, timeout=30).stdout.strip() or
                             "/usr/lib/x86_64-linux-gnu/pkcs11") / "p11-kit-client.so"
        if not client_module.exists():
            self.skipTest(f"p11-kit's client module {client_module} is not installed (scripts/deps.sh installs "
                          "p11-kit-modules)")
        socket_path = self.tmp / "p11-kit.sock"
        argv, env = self.as_user(["p11-kit", "server", "-f", "-s", "-n", str(socket_path), "--provider",
                                  self.module, self.token_uri()], {"XDG_RUNTIME_DIR": str(self.tmp)})
        server = self.server(*argv, env=env)
        self.assertTrue(server.wait_for(r"P11_KIT_SERVER_ADDRESS=(\S+);"), server.text())
        forwarded = {"P11_KIT_SERVER_ADDRESS": f"unix:path={socket_path}"}

        tool = ["pkcs11-tool", "--module", str(client_module)]
        out = self.client(*tool, "-L", env=forwarded).stdout
        self.assertEqual(out.count("token model"), 1, out)  # only the token the server was given
        self.assertIn(f"token model        : {self.MODEL.replace('%20', ' ')}", out)
        der = self.tmp / "forwarded.der"
        self.client(*tool, "--read-object", "--type", "cert", "--id", self.KEY_ID, "-o", str(der), env=forwarded)
        self.assertEqual(der.read_bytes(), self.certificate())
        data = b"signed through p11-kit server"
        signature = self.tmp / "forwarded.sig"
        self.client(*tool, "--login", "--pin", self.PIN, "--sign", "--mechanism", "RSA-PKCS", "--id", self.KEY_ID,
                    "-i", self.write("digest-info", self.digest_info(data)), "-o", str(signature), env=forwarded)
        self.verify_sha256(data, signature.read_bytes())

    def test_p11tool_lists_exports_logs_in_and_signs(self):
        if sanitizer_conflict("gnutls"):
            self.skipTest(sanitizer_conflict("gnutls"))
        token = self.token_url()
        certs = self.client("p11tool", "--list-all-certs", token).stdout
        cert_url = self.object_uri("cert", token)
        self.assertIn(f"id=%{self.KEY_ID};", certs)
        pem = self.client("p11tool", "--export", cert_url).stdout
        self.assertEqual(self.pem_to_der(pem), self.certificate())

        pin = {"GNUTLS_PIN": self.PIN}
        keys = self.client("p11tool", "--login", "--list-privkeys", token, env=pin).stdout
        self.assertIn(f"id=%{self.KEY_ID};", keys)
        key = self.object_uri("private", token)
        r = self.client("p11tool", "--login", "--test-sign", key, env=pin)
        out = r.stdout + r.stderr
        self.assertIn("Verifying against public key in the token... ok", out)

        # A certificate request that the token signs, checked by openssl.
        template = self.write("template", b"cn = signed through gnutls\n")
        request = self.tmp / "request.pem"
        self.client("certtool", "--generate-request", "--load-privkey", key, "--template", template,
                    "--outfile", str(request), env=pin)
        self.assert_request_signed_by_the_token(request, "pem")

    def assert_request_signed_by_the_token(self, request, form):
        r = openssl("req", "-inform", form, "-in", str(request), "-verify", "-noout")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("verify OK", r.stdout + r.stderr)
        self.assertEqual(self.request_public_pem(request, form), self.certificate_public_pem())

    def test_gnutls_cli_authenticates_with_the_token_over_tls_1_2(self):
        if sanitizer_conflict("gnutls"):
            self.skipTest(sanitizer_conflict("gnutls"))
        # The server's own key is a throwaway one; it asks for a client
        # certificate and checks it against the token's.
        r = openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(self.tmp / "server.key"), "-out", str(self.tmp / "server.crt"),
                    "-subj", "/CN=127.0.0.1", "-days", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        server = self.server("openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                             "-cert", str(self.tmp / "server.crt"), "-key", str(self.tmp / "server.key"),
                             "-Verify", "1", "-verify_return_error", "-CAfile", self.certificate_file(),
                             stdin=subprocess.PIPE)
        accept = server.wait_for(r"ACCEPT 127\.0\.0\.1:(\d+)")
        self.assertTrue(accept, server.text())

        # TLS 1.3 would need RSA-PSS, which the token does not offer.
        key = self.object_uri("private")
        line = "sent over TLS 1.2 under the token's key"
        out = self.client("gnutls-cli", "--insecure", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2",
                          "--x509certfile", self.object_uri("cert"), "--x509keyfile", key,
                          "-p", accept.group(1), "127.0.0.1", env={"GNUTLS_PIN": self.PIN}, input=line + "\n").stdout
        self.assertIn("- Successfully sent 1 certificate(s) to server.", out)
        self.assertIn("(TLS1.2-X.509)", out)
        report = server.finish()
        self.assertEqual(server.proc.returncode, 0, report)
        # The server checked the CertificateVerify signature (PKCS#1 v1.5,
        # SHA-256) with the token's certificate, and read what came after.
        certificate = re.search(r"Client certificate\n(-----BEGIN CERTIFICATE-----\n.*?-----END CERTIFICATE-----)",
                                report, re.S)
        self.assertTrue(certificate, report)
        self.assertEqual(self.pem_to_der(certificate.group(1)), self.certificate())
        self.assertIn("Peer signature type: RSA\n", report)
        self.assertIn("Peer signing digest: SHA256", report)
        self.assertIn(line, report)

    # ------------------------------------------------------------ NSS

    def test_nss_lists_certificates_and_keys_and_signs(self):
        db = f"sql:{self.tmp / 'nss'}"
        (self.tmp / "nss").mkdir()
        (self.tmp / "nss").chmod(0o777)
        self.client("certutil", "-N", "-d", db, "--empty-password")
        self.client("modutil", "-dbdir", db, "-add", "vort", "-libfile", self.module, "-force")
        label = self.token_label()
        self.assertIn(f"token: {label}", self.client("modutil", "-dbdir", db, "-list").stdout)

        pin_file = self.write("pin", self.PIN.encode() + b"\n")
        listing = self.client("certutil", "-L", "-d", db, "-h", "all", "-f", pin_file).stdout
        nicknames = re.findall(rf"(?m)^({re.escape(label)}:\S+)\s+u,u,u$", listing)
        self.assertTrue(nicknames, listing)
        ders = [self.pem_to_der(self.client("certutil", "-L", "-d", db, "-h", label, "-f", pin_file,
                                            "-n", n, "-a").stdout) for n in nicknames]
        self.assertIn(self.certificate(), ders)

        keys = self.client("certutil", "-K", "-d", db, "-h", label, "-f", pin_file).stdout
        self.assertRegex(keys, rf"(?mi)^<\s*\d+> rsa\s+{self.KEY_ID}\s")

        # NSS hashes and hands the DigestInfo to CKM_RSA_PKCS itself. (The
        # key is named by its CKA_ID: certutil -R does not find it by the
        # certificate's nickname.)
        request = self.tmp / "nss-request.der"
        self.client("certutil", "-R", "-d", db, "-h", label, "-f", pin_file, "-k", self.KEY_ID,
                    "-s", "CN=signed through NSS", "-o", str(request))
        self.assert_request_signed_by_the_token(request, "der")

    # ------------------------------------------------------------ OpenSSL 3

    def test_openssl_provider_reads_certificates_and_signs_a_digest_info(self):
        provider = provider_path()
        if not provider:
            self.skipTest("the OpenSSL PKCS#11 provider is not installed (scripts/deps.sh fetches it from "
                          "bookworm-backports)")
        if sanitizer_conflict("provider"):
            self.skipTest(sanitizer_conflict("provider"))
        config = self.write("openssl.cnf", OPENSSL_CONFIG.format(provider=provider, module=self.module,
                                                                 pin=self.write("pin", self.PIN.encode())).encode())
        env = {"OPENSSL_CONF": config}
        out = self.client("openssl", "storeutl", "-certs", f"{self.token_uri()};type=cert", env=env).stdout
        self.assertRegex(out, r"Total found: [1-9]")
        cert_url = self.object_uri("cert")
        der = self.tmp / "provider.der"
        self.client("openssl", "x509", "-in", cert_url, "-outform", "der", "-out", str(der), env=env)
        self.assertEqual(der.read_bytes(), self.certificate())

        # The provider's own hash-and-sign (dgst -sign, req) hands the bare
        # hash to CKM_RSA_PKCS; pkeyutl signs what the host prepared: a
        # DigestInfo, or a hash with the digest named.
        data = b"signed through the OpenSSL provider"
        digest = hashlib.sha256(data).digest()
        for name, prepared, options in (("digest-info", self.digest_info(data), []),
                                        ("hash", digest, ["-pkeyopt", "digest:sha256"])):
            with self.subTest(name):
                signature = self.tmp / f"provider-{name}.sig"
                self.client("openssl", "pkeyutl", "-sign", "-inkey", self.object_uri("private"), *options,
                            "-in", self.write(name, prepared), "-out", str(signature), env=env)
                self.verify_sha256(data, signature.read_bytes())

    # ------------------------------------------------------------ ssh, pkcs11-tool

    def test_ssh_keygen_lists_the_rsa_key(self):
        out = self.client("ssh-keygen", "-D", self.module).stdout
        pub = self.write("cert-pub.pem", self.certificate_public_pem())
        expected = subprocess.run(["ssh-keygen", "-i", "-m", "PKCS8", "-f", pub], capture_output=True, text=True,
                                  timeout=30).stdout.split()[1]
        self.assertIn(expected, [line.split()[1] for line in out.splitlines() if line.startswith("ssh-rsa ")])

    def test_ssh_logs_in_with_the_token_key(self):
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        if not Path(sshd).exists():
            self.skipTest("sshd is not installed (scripts/deps.sh installs openssh-server)")
        ssh_dir = self.tmp / "ssh"
        ssh_dir.mkdir()
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(ssh_dir / "host")], check=True,
                       capture_output=True, timeout=30)
        pub = self.write("cert-pub.pem", self.certificate_public_pem())
        token_key = subprocess.run(["ssh-keygen", "-i", "-m", "PKCS8", "-f", pub], capture_output=True, text=True,
                                   check=True, timeout=30).stdout
        (ssh_dir / "authorized_keys").write_text(token_key)
        port = free_port()
        (ssh_dir / "sshd_config").write_text(SSHD_CONFIG.format(port=port, dir=ssh_dir))
        host_key = (ssh_dir / "host.pub").read_text()
        (ssh_dir / "known_hosts").write_text(f"[127.0.0.1]:{port} {host_key}")
        askpass = Path(self.write("askpass", f"#!/bin/sh\necho '{self.PIN}'\n".encode()))
        askpass.chmod(0o755)
        if os.getuid() == 0:
            Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)  # sshd's privilege separation directory
        # The server logs in the user this test runs as; its environment
        # carries no preloaded sanitizer runtime.
        server_env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        server = self.server(sshd, "-D", "-e", "-f", str(ssh_dir / "sshd_config"), env=server_env)
        self.assertTrue(server.wait_for(rf"Server listening on 127\.0\.0\.1 port {port}"), server.text())

        login = pwd.getpwuid(os.getuid()).pw_name
        out = self.client("ssh", "-F", "/dev/null", "-I", self.module, "-p", str(port),
                          "-o", f"UserKnownHostsFile={ssh_dir / 'known_hosts'}", "-o", "StrictHostKeyChecking=yes",
                          "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
                          f"{login}@127.0.0.1", "echo", "logged in through the token",
                          env={"SSH_ASKPASS": str(askpass), "SSH_ASKPASS_REQUIRE": "force"}).stdout
        self.assertEqual(out, "logged in through the token\n")
        fingerprint = subprocess.run(["ssh-keygen", "-l", "-f", str(ssh_dir / "authorized_keys")],
                                     capture_output=True, text=True, check=True, timeout=30).stdout.split()[1]
        self.assertTrue(server.wait_for(rf"Accepted publickey for {login} from 127\.0\.0\.1 port \d+ ssh2: "
                                        rf"RSA {re.escape(fingerprint)}"), server.text())

    def test_pkcs11_tool_on_the_installed_module_signs_a_digest_info(self):
        data = b"signed through pkcs11-tool"
        signature = self.tmp / "tool.sig"
        self.client("pkcs11-tool", "--module", self.module, "--slot", self.SLOT, "--login", "--pin", self.PIN,
                    "--sign", "--mechanism", "RSA-PKCS", "--id", self.KEY_ID,
                    "-i", self.write("digest-info", self.digest_info(data)), "-o", str(signature))
        self.verify_sha256(data, signature.read_bytes())

    # ------------------------------------------------------------ Java

    def java(self, tool, *args):
        """keytool or jarsigner on the token through SunPKCS11, logged in."""
        config = self.write("pkcs11.cfg", f"name = vort\nlibrary = {self.module}\nslot = {self.SLOT}\n".encode())
        return self.client(tool, *args, "-keystore", "NONE", "-storetype", "PKCS11",
                           "-providerClass", "sun.security.pkcs11.SunPKCS11", "-providerArg", config,
                           "-storepass", self.PIN, timeout=60)

    def java_alias(self):
        """The alias keytool -list gives the token's key and certificate."""
        out = self.java("keytool", "-list").stdout
        fingerprint = ":".join(f"{b:02X}" for b in hashlib.sha256(self.certificate()).digest())
        entry = re.search(rf"(?m)^(.+), PrivateKeyEntry, \nCertificate fingerprint \(SHA-256\): {fingerprint}$", out)
        self.assertTrue(entry, out)
        return entry.group(1)

    def test_java_keytool_and_jarsigner_sign_with_the_token(self):
        missing = [tool for tool in ("keytool", "jarsigner") if not shutil.which(tool)]
        if missing:
            self.skipTest(f"{' and '.join(missing)} not installed (scripts/deps.sh installs openjdk-17-jdk-headless)")
        alias = self.java_alias()

        # A jar signed on the token: jarsigner accepts it, and openssl
        # checks its signature block against the token's certificate.
        jar = self.tmp / "unsigned.jar"
        with zipfile.ZipFile(jar, "w") as z:
            z.writestr("hello.txt", "signed on the token\n")
        signed = self.tmp / "signed.jar"
        self.java("jarsigner", "-signedjar", str(signed), str(jar), alias)
        out = self.client("jarsigner", "-verify", str(signed)).stdout
        self.assertIn("jar verified.", out)
        with zipfile.ZipFile(signed) as z:
            blocks = [n for n in z.namelist() if re.fullmatch(r"META-INF/[^/]+\.RSA", n)]
            self.assertEqual(len(blocks), 1, z.namelist())
            block = self.write("block.p7", z.read(blocks[0]))
            content = self.write("block.sf", z.read(blocks[0][:-4] + ".SF"))
        cert = self.certificate_file()
        r = openssl("cms", "-verify", "-inform", "der", "-in", block, "-content", content, "-binary",
                    "-nointern", "-certfile", cert, "-CAfile", cert, "-out", os.devnull)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        # A certificate request the token signs.
        request = self.tmp / "java-request.pem"
        self.java("keytool", "-certreq", "-alias", alias, "-file", str(request))
        self.assert_request_signed_by_the_token(request, "pem")

    # ------------------------------------------------------------ the token's certificates

    def test_every_certificate_on_the_token_is_valid_today(self):
        p11 = self.p11()
        session = p11.openSession(int(self.SLOT))
        try:
            found = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)])
            values = [bytes(session.getAttributeValue(o, [PyKCS11.CKA_VALUE])[0]) for o in found]
        finally:
            session.closeSession()
        self.assertIn(self.certificate(), values)
        for i, der in enumerate(values):
            r = openssl("x509", "-inform", "der", "-in", self.write(f"cert{i}.der", der), "-noout", "-checkend", "0")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


SSHD_CONFIG = """ListenAddress 127.0.0.1
Port {port}
HostKey {dir}/host
AuthorizedKeysFile {dir}/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
PidFile none
"""

OPENSSL_CONFIG = """openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
pkcs11 = pkcs11_sect
[default_sect]
activate = 1
[pkcs11_sect]
module = {provider}
pkcs11-module-path = {module}
pkcs11-module-token-pin = file:{pin}
activate = 1
"""


class IdCardClientsTest(ClientTests, ClientCase):
    CARDS = {0: "idc"}
    SLOT, PIN, MODEL, KEY_ID = test_idcard.SLOT, test_idcard.PIN, "KZIDCARD", "87"

    def certificate(self):
        return test_idcard.stored_der(test_idcard.card_state(self.stack)["sets"][0])


class KazTokenClientsTest(ClientTests, ClientCase):
    CARDS = {0: "kaztoken"}
    SLOT, PIN, MODEL, KEY_ID = test_kaztoken.SLOT, test_kaztoken.PIN, "KAZTOKEN", "01"

    def certificate(self):
        return test_kaztoken.Token(self.stack.cards[0].state_file).certificate(1)


class AppletClientsCase(ClientCase):
    PIN, KEY_ID = applet.PIN, "00"

    def certificate(self):
        return applet.stored_der(applet.card_state(self.stack)["containers"][0])


class ET72KClientsTest(ClientTests, AppletClientsCase):
    CARDS = {0: "et72k"}
    SLOT, MODEL = "3", "eToken%2072K"


class JaCartaClientsTest(ClientTests, AppletClientsCase):
    CARDS = {0: "jacarta"}
    SLOT, MODEL = "2", "JaCarta%20PKI"


if __name__ == "__main__":
    unittest.main()
