"""Minimal PC/SC client over ctypes (libpcsclite), for the harness to see
what pcscd sees: reader names, card presence and ATRs, and a raw APDU
round trip. The client library reads PCSCLITE_CSOCK_NAME once per process,
so the environment must point at the private pcscd before the first call."""

import ctypes
import ctypes.util
import time

SCARD_SCOPE_SYSTEM = 2
SCARD_SHARE_SHARED = 2
SCARD_PROTOCOL_T0 = 1
SCARD_PROTOCOL_T1 = 2
SCARD_LEAVE_CARD = 0
SCARD_STATE_UNAWARE = 0
SCARD_STATE_CHANGED = 0x02
SCARD_STATE_EMPTY = 0x10
SCARD_STATE_PRESENT = 0x20
SCARD_E_TIMEOUT = 0x8010000A
SCARD_E_NO_READERS_AVAILABLE = 0x8010002E
MAX_ATR_SIZE = 33

DWORD = ctypes.c_ulong
LONG = ctypes.c_long


class ReaderState(ctypes.Structure):
    _fields_ = [
        ("szReader", ctypes.c_char_p),
        ("pvUserData", ctypes.c_void_p),
        ("dwCurrentState", DWORD),
        ("dwEventState", DWORD),
        ("cbAtr", DWORD),
        ("rgbAtr", ctypes.c_ubyte * MAX_ATR_SIZE),
    ]


class IoRequest(ctypes.Structure):
    _fields_ = [("dwProtocol", DWORD), ("cbPciLength", DWORD)]


class PcscError(Exception):
    def __init__(self, call, code):
        super().__init__(f"{call} failed: 0x{code & 0xFFFFFFFF:08X}")
        self.code = code & 0xFFFFFFFF


_lib = None


def _load():
    global _lib
    if _lib is None:
        _lib = ctypes.CDLL(ctypes.util.find_library("pcsclite") or "libpcsclite.so.1")
        _lib.SCardEstablishContext.argtypes = [DWORD, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(LONG)]
        _lib.SCardReleaseContext.argtypes = [LONG]
        _lib.SCardListReaders.argtypes = [LONG, ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(DWORD)]
        _lib.SCardGetStatusChange.argtypes = [LONG, DWORD, ctypes.POINTER(ReaderState), DWORD]
        _lib.SCardConnect.argtypes = [LONG, ctypes.c_char_p, DWORD, DWORD, ctypes.POINTER(LONG),
                                      ctypes.POINTER(DWORD)]
        _lib.SCardDisconnect.argtypes = [LONG, DWORD]
        _lib.SCardTransmit.argtypes = [LONG, ctypes.POINTER(IoRequest), ctypes.c_char_p, DWORD,
                                       ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(DWORD)]
        for f in ("SCardEstablishContext", "SCardReleaseContext", "SCardListReaders",
                  "SCardGetStatusChange", "SCardConnect", "SCardDisconnect", "SCardTransmit"):
            getattr(_lib, f).restype = LONG
    return _lib


def loaded():
    return _lib is not None


class Context:
    def __init__(self):
        lib = _load()
        self._h = LONG(0)
        rv = lib.SCardEstablishContext(SCARD_SCOPE_SYSTEM, None, None, ctypes.byref(self._h))
        if rv:
            raise PcscError("SCardEstablishContext", rv)

    def close(self):
        if self._h.value:
            _lib.SCardReleaseContext(self._h)
            self._h = LONG(0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def readers(self):
        n = DWORD(0)
        rv = _lib.SCardListReaders(self._h, None, None, ctypes.byref(n))
        if rv & 0xFFFFFFFF == SCARD_E_NO_READERS_AVAILABLE:
            return []
        if rv:
            raise PcscError("SCardListReaders", rv)
        buf = ctypes.create_string_buffer(n.value)
        rv = _lib.SCardListReaders(self._h, None, buf, ctypes.byref(n))
        if rv:
            raise PcscError("SCardListReaders", rv)
        return [s.decode() for s in buf.raw[: n.value].split(b"\0") if s]

    def state(self, reader):
        """(event state bits, ATR bytes) of one reader, read at once."""
        rs = (ReaderState * 1)()
        rs[0].szReader = reader.encode()
        rs[0].dwCurrentState = SCARD_STATE_UNAWARE
        rv = _lib.SCardGetStatusChange(self._h, 0, rs, 1)
        if rv:
            raise PcscError("SCardGetStatusChange", rv)
        return rs[0].dwEventState, bytes(rs[0].rgbAtr[: rs[0].cbAtr])

    def wait_for(self, reader, present, atr=None, timeout=5.0):
        """Waits until the reader holds a card (with that ATR) or is empty."""
        deadline = time.monotonic() + timeout
        while True:
            bits, got = self.state(reader)
            if present and bits & SCARD_STATE_PRESENT and (atr is None or got == atr):
                return
            if not present and bits & SCARD_STATE_EMPTY:
                return
            if time.monotonic() >= deadline:
                want = f"a card with ATR {atr.hex(' ').upper()}" if atr else ("a card" if present else "no card")
                raise TimeoutError(f"reader '{reader}' did not show {want} within {timeout} s "
                                   f"(state 0x{bits:X}, ATR {got.hex(' ').upper() or '-'})")
            # Blocks until pcscd reports a change (or 100 ms pass).
            rs = (ReaderState * 1)()
            rs[0].szReader = reader.encode()
            rs[0].dwCurrentState = bits
            _lib.SCardGetStatusChange(self._h, 100, rs, 1)

    def connect(self, reader):
        """A shared connection to the card in reader; closing it leaves the card."""
        card, proto = LONG(0), DWORD(0)
        rv = _lib.SCardConnect(self._h, reader.encode(), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, ctypes.byref(card), ctypes.byref(proto))
        if rv:
            raise PcscError("SCardConnect", rv)
        return Connection(card, proto.value)


class Connection:
    def __init__(self, handle, protocol):
        self._h, self.protocol = handle, protocol
        self._pci = IoRequest(protocol, ctypes.sizeof(IoRequest))
        self._out = ctypes.create_string_buffer(65538)

    def transmit(self, apdu):
        data = bytes(apdu)
        n = DWORD(len(self._out))
        rv = _lib.SCardTransmit(self._h, ctypes.byref(self._pci), data, len(data), None, self._out,
                                ctypes.byref(n))
        if rv:
            raise PcscError("SCardTransmit", rv)
        return self._out.raw[: n.value]

    def close(self):
        if self._h.value:
            _lib.SCardDisconnect(self._h, SCARD_LEAVE_CARD)
            self._h = LONG(0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
