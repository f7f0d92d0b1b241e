// The fake PC/SC layer: defines the PC/SC functions the module calls, so a
// test binary links the module's code against it instead of the real one.
// Built as a library too (libpcsclite.so.1, winscard.dll) that the shipped
// module loads in place of the real one.

#ifdef _WIN32
// winscard.h declares the protocol records as imported data. The fake DLL
// exports its own; linked into one program with the module's code, the fake
// also supplies the import pointers through which that code reads them.
#ifdef VORT_FAKE_DLL
#define WINSCARDDATA __declspec(dllexport)
#else
#define WINSCARDDATA
#endif
#endif

#include "FakePcsc.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "pkcs11/VORT_PKCS11.h"

namespace fakepcsc {
namespace {

struct Reader {
    std::string name;
    std::shared_ptr<sim::Card> card;
    unsigned long extraState = 0;
    unsigned events = 0;
};

struct Failure {
    long code = 0;
    unsigned remaining = 0;  // 0 with active = every call
    bool always = false;
    unsigned passing = 0;  // calls that still succeed before the first failure
};

struct Connection {
    size_t reader;
    std::shared_ptr<sim::Card> card;  // the card the connection was made to
    bool resetByOther = false;        // another connection reset the card since
    bool inTransaction = false;
};

// Everything the PC/SC functions and the test API share, guarded by mutex. Card handles are the
// keys of connections.
struct State {
    std::mutex mutex;
    std::vector<Reader> readers;
    std::map<Call, Failure> failures;
    std::map<Call, unsigned> counts;
    std::vector<ApduRecord> log;
    std::vector<long> released;
    std::map<long, Connection> connections;
    std::vector<uint8_t> overrideReply;
    bool haveOverride = false;
    std::optional<unsigned long> reportedListLength;
    // The two handle counters are left alone by reset(), so a handle kept from before a reset does
    // not match a connection opened after it.
    long nextContext = 0x1000;
    long context = 0;
    long nextCard = 0x2000;
    unsigned long lastTimeout = 0;
};

State &st() {
    static State s;
    return s;
}

// Counts the call and answers the injected failure, or 0.
long enter(Call call) {
    State &s = st();
    ++s.counts[call];
    auto it = s.failures.find(call);
    if (it == s.failures.end()) return 0;
    if (it->second.passing > 0) {
        --it->second.passing;
        return 0;
    }
    long code = it->second.code;
    if (!it->second.always && --it->second.remaining == 0) s.failures.erase(it);
    return code;
}

// Hold point for holdNextCall; apart from the state mutex so the test API
// stays usable while a caller waits.
struct Gate {
    // One condition variable serves both directions: the held caller waits for open, the test
    // waits for waiting. Hence the notify_all calls and the predicates on each wait.
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Call> call;
    bool waiting = false;
    bool open = false;
};

Gate &gate() {
    static Gate g;
    return g;
}

// Each PC/SC function runs this before it locks the state mutex. Held the other way round, a
// waiting caller would keep that mutex and block the test API calls that need it.
void passGate(Call call) {
    Gate &g = gate();
    std::unique_lock lock(g.mutex);
    if (g.call != call) return;
    // Disarmed before waiting, so only the first caller is held; another thread making the same
    // call meanwhile passes straight through.
    g.call.reset();
    g.waiting = true;
    g.cv.notify_all();
    g.cv.wait(lock, [&] { return g.open; });
    g.waiting = false;
    // Closed again behind the caller, so that this release does not also let a later held call
    // through.
    g.open = false;
}

// The result points into the readers vector, so it is valid only while the state mutex is held and
// no reader is added. With duplicate names the first one wins.
Reader *findReader(const char *name) {
    if (!name) return nullptr;
    for (auto &r : st().readers)
        if (r.name == name) return &r;
    return nullptr;
}

}  // namespace

// Returns the fake to an empty layout between tests.
void reset() {
    State &s = st();
    std::lock_guard lock(s.mutex);
    s.readers.clear();
    s.failures.clear();
    s.counts.clear();
    s.log.clear();
    s.released.clear();
    s.connections.clear();
    s.haveOverride = false;
    s.reportedListLength.reset();
    s.context = 0;
    s.lastTimeout = 0;
    // Frees a thread still waiting at the gate. It then blocks on the state mutex until this
    // function returns, and continues against the cleared state. Taking the gate mutex inside the
    // state mutex cannot deadlock, since passGate() takes only the gate's.
    releaseHeldCall();
}

size_t addReader(const std::string &name, std::shared_ptr<sim::Card> card) {
    std::lock_guard lock(st().mutex);
    st().readers.push_back({name, std::move(card), 0});
    return st().readers.size() - 1;
}

void insertCard(size_t reader, std::shared_ptr<sim::Card> card) {
    std::lock_guard lock(st().mutex);
    Reader &r = st().readers.at(reader);
    if (r.card) ++r.events;
    r.card = std::move(card);
    if (r.card) ++r.events;
}

void removeCard(size_t reader) {
    std::lock_guard lock(st().mutex);
    Reader &r = st().readers.at(reader);
    if (r.card) ++r.events;
    r.card.reset();
}

void resetByOtherProcess(size_t reader) {
    std::lock_guard lock(st().mutex);
    auto &card = st().readers.at(reader).card;
    if (!card) return;
    card->powerOff();
    card->powerOn();
    for (auto &[handle, c] : st().connections)
        if (c.card == card) c.resetByOther = true;
}

size_t heldTransactions() {
    std::lock_guard lock(st().mutex);
    size_t n = 0;
    for (auto &[handle, c] : st().connections) n += c.inTransaction;
    return n;
}

void setExtraState(size_t reader, unsigned long bits) {
    std::lock_guard lock(st().mutex);
    st().readers.at(reader).extraState = bits;
}

// Unlike a reset through SCardReconnect, this does not mark connections as reset, so they get no
// SCARD_W_RESET_CARD afterwards. An empty slot is left as it is.
void powerCycle(size_t reader) {
    std::lock_guard lock(st().mutex);
    auto &card = st().readers.at(reader).card;
    if (card) {
        card->powerOff();
        card->powerOn();
    }
}

std::shared_ptr<sim::Card> card(size_t reader) {
    std::lock_guard lock(st().mutex);
    return st().readers.at(reader).card;
}

void failCall(Call call, long code, unsigned times, unsigned after) {
    std::lock_guard lock(st().mutex);
    st().failures[call] = Failure{code, times, times == 0, after};
}

void clearFailures() {
    std::lock_guard lock(st().mutex);
    st().failures.clear();
}

void overrideNextReply(std::vector<uint8_t> reply) {
    std::lock_guard lock(st().mutex);
    st().overrideReply = std::move(reply);
    st().haveOverride = true;
}

unsigned callCount(Call call) {
    std::lock_guard lock(st().mutex);
    return st().counts[call];
}

const std::vector<ApduRecord> &apduLog() { return st().log; }

void clearApduLog() {
    std::lock_guard lock(st().mutex);
    st().log.clear();
}

long establishedContext() { return st().context; }
const std::vector<long> &releasedContexts() { return st().released; }
size_t openConnections() {
    std::lock_guard lock(st().mutex);
    return st().connections.size();
}
unsigned long lastStatusTimeout() { return st().lastTimeout; }

void reportReaderListLength(unsigned long length) {
    std::lock_guard lock(st().mutex);
    st().reportedListLength = length;
}

void holdNextCall(Call call) {
    std::lock_guard lock(gate().mutex);
    gate().call = call;
    // Clears an open flag left by an earlier releaseHeldCall(), including the one in reset();
    // otherwise the next held caller would not stop.
    gate().open = false;
}

bool waitUntilHeld(unsigned timeoutMs) {
    Gate &g = gate();
    std::unique_lock lock(g.mutex);
    return g.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return g.waiting; });
}

// Also disarms a hold that no caller has reached yet, so that a later call is not caught by it.
void releaseHeldCall() {
    std::lock_guard lock(gate().mutex);
    gate().call.reset();
    gate().open = true;
    gate().cv.notify_all();
}

}  // namespace fakepcsc

using namespace fakepcsc;

#ifndef _WIN32
#define WINAPI
#endif

extern "C" {

// SCardTransmit below compares dwProtocol of the record it is given with the card's protocol, so
// each record has to carry its own protocol bit.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

#if defined(_WIN32) && !defined(VORT_FAKE_DLL)
#ifdef __i386__
// 32-bit x86 Windows puts an underscore before C symbol names, so the import pointer there has one
// more underscore than on other targets.
#define VORT_IMPORT_POINTER(name) __asm__("__imp__" #name)
#else
#define VORT_IMPORT_POINTER(name) __asm__("__imp_" #name)
#endif
// A const object at namespace scope has internal linkage by default; extern makes the pointer
// visible to the linker.
extern const SCARD_IO_REQUEST *const impT0Pci VORT_IMPORT_POINTER(g_rgSCardT0Pci) = &g_rgSCardT0Pci;
extern const SCARD_IO_REQUEST *const impT1Pci VORT_IMPORT_POINTER(g_rgSCardT1Pci) = &g_rgSCardT1Pci;
extern const SCARD_IO_REQUEST *const impRawPci VORT_IMPORT_POINTER(g_rgSCardRawPci) = &g_rgSCardRawPci;
#endif

// On Windows the single-byte-character forms, with winscard.h's calling
// convention (stdcall on x86).
LONG WINAPI SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
    passGate(Call::Establish);
    std::lock_guard lock(st().mutex);
    if (long rc = enter(Call::Establish)) return LONG(rc);
    if (!phContext) return SCARD_E_INVALID_PARAMETER;
    // The first context is 0x1000, the next 0x1001, so tests can tell successive contexts apart.
    st().context = st().nextContext++;
    *phContext = SCARDCONTEXT(st().context);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT hContext) {
    passGate(Call::Release);
    std::lock_guard lock(st().mutex);
    if (long rc = enter(Call::Release)) return LONG(rc);
    // The handle is recorded without being checked, and connections stay open. A call that fails
    // by injection is not recorded.
    st().released.push_back(long(hContext));
    return SCARD_S_SUCCESS;
}

LONG WINAPI VORT_SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
    passGate(Call::ListReaders);
    std::lock_guard lock(st().mutex);
    if (long rc = enter(Call::ListReaders)) return LONG(rc);
    if (!pcchReaders) return SCARD_E_INVALID_PARAMETER;
    // Only a length query uses up the override. The fetch that follows is still checked against
    // the true length, so a test can make the list appear to grow or shrink between the two calls.
    if (!mszReaders && st().reportedListLength) {
        *pcchReaders = DWORD(*st().reportedListLength);
        st().reportedListLength.reset();
        return SCARD_S_SUCCESS;
    }
    std::string multi;
    for (auto &r : st().readers) {
        multi += r.name;
        multi.push_back('\0');
    }
    if (multi.empty()) {
        *pcchReaders = 0;
        return SCARD_E_NO_READERS_AVAILABLE;
    }
    // The list ends with an extra null: readers "A" and "BC" give A, 0, B, C, 0, 0, which is 6
    // characters.
    multi.push_back('\0');
    if (mszReaders) {
        if (*pcchReaders < multi.size()) {
            *pcchReaders = DWORD(multi.size());
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        std::memcpy(mszReaders, multi.data(), multi.size());
    }
    *pcchReaders = DWORD(multi.size());
    return SCARD_S_SUCCESS;
}

LONG WINAPI VORT_SCardGetStatusChange(SCARDCONTEXT, DWORD dwTimeout,
                                      VORT_READERSTATE *rgReaderStates, DWORD cReaders) {
    passGate(Call::GetStatusChange);
    std::lock_guard lock(st().mutex);
    st().lastTimeout = dwTimeout;
    if (long rc = enter(Call::GetStatusChange)) return LONG(rc);
    if (cReaders > 0 && !rgReaderStates) return SCARD_E_INVALID_PARAMETER;
    bool changed = false;
    for (DWORD i = 0; i < cReaders; ++i) {
        VORT_READERSTATE &rs = rgReaderStates[i];
        Reader *r = findReader(rs.szReader);
        DWORD state;
        if (!r) {
            state = SCARD_STATE_UNKNOWN;
            rs.cbAtr = 0;
        } else if (r->card) {
            state = SCARD_STATE_PRESENT | DWORD(r->extraState);
            sim::Bytes atr = r->card->atr();
            rs.cbAtr = DWORD(std::min(atr.size(), sizeof rs.rgbAtr));
            std::memcpy(rs.rgbAtr, atr.data(), rs.cbAtr);
        } else {
            state = SCARD_STATE_EMPTY | DWORD(r->extraState);
            rs.cbAtr = 0;
        }
        if (r) state |= DWORD(r->events & 0xFFFF) << 16;
        if (state != (rs.dwCurrentState & ~DWORD(SCARD_STATE_CHANGED))) {
            state |= SCARD_STATE_CHANGED;
            changed = true;
        }
        rs.dwEventState = state;
    }
    return changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
}

LONG WINAPI VORT_SCardConnect(SCARDCONTEXT, LPCSTR szReader, DWORD, DWORD dwPreferredProtocols,
                              LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
    passGate(Call::Connect);
    std::lock_guard lock(st().mutex);
    if (long rc = enter(Call::Connect)) return LONG(rc);
    if (!phCard || !pdwActiveProtocol) return SCARD_E_INVALID_PARAMETER;
    Reader *r = findReader(szReader);
    if (!r) return SCARD_E_UNKNOWN_READER;
    if (!r->card) return SCARD_E_NO_SMARTCARD;
    DWORD proto = DWORD(r->card->protocol());
    // The protocols are bit masks, T0 being 1 and T1 being 2. A T1 card accepts a preference of 3
    // and reports 2 as active, while a preference of 1 is a mismatch.
    if (!(proto & dwPreferredProtocols)) return SCARD_E_PROTO_MISMATCH;
    long h = st().nextCard++;
    // The index is stored rather than the pointer, because adding a reader may move the vector's
    // elements.
    st().connections[h] = Connection{size_t(r - st().readers.data()), r->card};
    *phCard = SCARDHANDLE(h);
    *pdwActiveProtocol = proto;
    return SCARD_S_SUCCESS;
}

// The disposition is ignored: the card is neither reset nor powered down, only the handle is
// forgotten.
LONG WINAPI SCardDisconnect(SCARDHANDLE hCard, DWORD) {
    passGate(Call::Disconnect);
    std::lock_guard lock(st().mutex);
    if (long rc = enter(Call::Disconnect)) return LONG(rc);
    if (st().connections.erase(long(hCard)) == 0) return SCARD_E_INVALID_HANDLE;
    return SCARD_S_SUCCESS;
}

LONG WINAPI VORT_SCardReconnect(SCARDHANDLE hCard, DWORD, DWORD dwPreferredProtocols, DWORD dwInitialization,
                                LPDWORD pdwActiveProtocol) {
    passGate(Call::Reconnect);
    std::lock_guard lock(st().mutex);
    if (long rc = enter(Call::Reconnect)) return LONG(rc);
    auto it = st().connections.find(long(hCard));
    if (it == st().connections.end()) return SCARD_E_INVALID_HANDLE;
    if (!pdwActiveProtocol) return SCARD_E_INVALID_PARAMETER;
    Connection &c = it->second;
    const auto &card = st().readers.at(c.reader).card;
    if (!card || card != c.card) return SCARD_W_REMOVED_CARD;
    const DWORD proto = DWORD(card->protocol());
    if (!(proto & dwPreferredProtocols)) return SCARD_E_PROTO_MISMATCH;
    if (dwInitialization == SCARD_RESET_CARD || dwInitialization == SCARD_UNPOWER_CARD) {
        card->powerOff();
        card->powerOn();
        // Only connections to this same card are marked; the one that asked for the reset is left
        // out because it knows of it.
        for (auto &[handle, other] : st().connections)
            if (handle != it->first && other.card == card) other.resetByOther = true;
    }
    // Any successful reconnect acknowledges an earlier reset, even one that does not reset the
    // card itself.
    c.resetByOther = false;
    *pdwActiveProtocol = proto;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardBeginTransaction(SCARDHANDLE hCard) {
    passGate(Call::BeginTransaction);
    std::lock_guard lock(st().mutex);
    if (long rc = enter(Call::BeginTransaction)) return LONG(rc);
    auto it = st().connections.find(long(hCard));
    if (it == st().connections.end()) return SCARD_E_INVALID_HANDLE;
    Reader &r = st().readers.at(it->second.reader);
    if (!r.card || r.card != it->second.card) return SCARD_W_REMOVED_CARD;
    if (it->second.resetByOther) return SCARD_W_RESET_CARD;
    it->second.inTransaction = true;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardEndTransaction(SCARDHANDLE hCard, DWORD) {
    passGate(Call::EndTransaction);
    std::lock_guard lock(st().mutex);
    if (long rc = enter(Call::EndTransaction)) return LONG(rc);
    auto it = st().connections.find(long(hCard));
    if (it == st().connections.end()) return SCARD_E_INVALID_HANDLE;
    if (!it->second.inTransaction) return SCARD_E_NOT_TRANSACTED;
    it->second.inTransaction = false;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST *pioSendPci,
                          LPCBYTE pbSendBuffer, DWORD cbSendLength, SCARD_IO_REQUEST *,
                          LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
    passGate(Call::Transmit);
    std::lock_guard lock(st().mutex);
    if (long rc = enter(Call::Transmit)) return LONG(rc);
    auto it = st().connections.find(long(hCard));
    if (it == st().connections.end()) return SCARD_E_INVALID_HANDLE;
    if (!pioSendPci || !pbSendBuffer || !pbRecvBuffer || !pcbRecvLength)
        return SCARD_E_INVALID_PARAMETER;
    Reader &r = st().readers.at(it->second.reader);
    if (!r.card || r.card != it->second.card) return SCARD_W_REMOVED_CARD;
    if (it->second.resetByOther) return SCARD_W_RESET_CARD;
    if (pioSendPci->dwProtocol != r.card->protocol()) return SCARD_E_PROTO_MISMATCH;
    std::vector<uint8_t> cmd(pbSendBuffer, pbSendBuffer + cbSendLength);
    std::vector<uint8_t> resp;
    // An override is used once and the card never sees the command, so its state does not advance.
    if (st().haveOverride) {
        resp = std::move(st().overrideReply);
        st().haveOverride = false;
    } else {
        resp = r.card->process(cmd);
    }
    // Logged before the size check, so a reply that does not fit is still recorded in full. The
    // capacity must be read here, before *pcbRecvLength is overwritten with the reply's length.
    st().log.push_back({r.name, cmd, resp, (unsigned long)*pcbRecvLength});
    if (resp.size() > *pcbRecvLength) return SCARD_E_INSUFFICIENT_BUFFER;
    if (!resp.empty()) std::memcpy(pbRecvBuffer, resp.data(), resp.size());
    *pcbRecvLength = DWORD(resp.size());
    return SCARD_S_SUCCESS;
}

}  // extern "C"
