"""Sixteen threads in each of two processes on all four tokens at once
(vort_stress): every search, attribute and signature checked. And the
waits beside signing threads: token information, closing all sessions and
C_Finalize each answer within a few signatures' time."""

import os
import re
import signal
import subprocess
import unittest
from pathlib import Path

from e2ecase import StackCase, report
from harness import HERE, module_path

FOUR_TOKENS = {0: "idc", 1: "kaztoken", 2: "jacarta", 3: "et72k"}


def stress_path():
    return os.environ.get("VORT_STRESS") or str(HERE.parents[1] / "build/default/tests/e2e/vort_stress")


def run_stress(env, *args, timeout):
    """Runs the stress program in its own process group (its second
    process goes with it on a timeout); its exit status and output."""
    proc = subprocess.Popen([stress_path(), "--module", module_path(), *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace", start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        out += f"\n(killed after {timeout} s)"
        return None, out
    return proc.returncode, out


class StressTest(StackCase):
    ENTRIES = 2
    CARDS = FOUR_TOKENS
    SECONDS = int(os.environ.get("VORT_STRESS_SECONDS", "20"))

    def test_threads_and_processes_get_only_right_answers(self):
        self.assertTrue(Path(stress_path()).exists(), stress_path())
        rc, out = run_stress(self.stack.env, "--threads", "16", "--processes", "2", "--seconds", str(self.SECONDS),
                             timeout=self.SECONDS + 90)
        print(out)
        for line in out.splitlines():
            if line.startswith("stress process"):
                report(line)
        # The output is printed above; the failures name what went wrong.
        for fault in ("ThreadSanitizer", "HUNG", "setup failed"):
            self.assertFalse(fault in out, f"the stress output shows {fault!r}")
        summaries = re.findall(r"wrong results (\d+), failed calls (\d+)", out)
        self.assertEqual(len(summaries), 2, "both processes report")
        self.assertEqual([w for w, _ in summaries], ["0", "0"], "CKR_OK with a wrong result")
        self.assertEqual([f for _, f in summaries], ["0", "0"], "calls that failed")
        # Each process signed on every token, and the signatures were checked.
        for verified in re.findall(r"RSA verified (\d+), GOST verified (\d+), GOST length only (\d+)", out):
            self.assertGreater(int(verified[0]), 0)
            self.assertGreater(int(verified[1]), 0)
            self.assertEqual(verified[2], "0", "every GOST key is a built-in one whose value is known")
        self.assertEqual(rc, 0)

    def test_calls_beside_signing_threads_wait_a_few_signatures_at_most(self):
        rc, out = run_stress(self.stack.env, "--waits", "--seconds", "5", timeout=90)
        print(out)
        for line in out.splitlines():
            if line.startswith("stress waits"):
                report(line)
        self.assertIn("stress waits: passed", out)
        self.assertEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
