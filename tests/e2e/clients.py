"""The real clients on the shipped module: pkcs11-tool runs and PyKCS11."""

import re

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
