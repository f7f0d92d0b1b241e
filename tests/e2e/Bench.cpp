// What the module costs per token family through pcscd, in card commands
// and in time (median of the samples), beside a bare PC/SC replay of the
// same commands. Run by scripts/bench.sh, with reader n holding the token
// of slot n and each bridge writing its tap (every command and reply).
//
//   vort_bench --module PATH --taps DIR [--samples N]
//
// Rows: the first session and listing after C_Initialize; C_FindObjects
// after an unchanged C_GetSlotList; a signature on one token right after
// one on another; C_Sign on one token again and again; the same commands
// sent by plain SCardTransmit, bare and inside one PC/SC transaction, each
// replay right after its module sample and its replies compared with the
// module's; the two-call signature (length, then buffer) over one call;
// and the longest C_GetSessionInfo on this token while another thread
// signs in a loop on the next one, beside that thread's signature time.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "P11Client.h"

using namespace e2e;
using Clock = std::chrono::steady_clock;

namespace {

// The commands a bridge received since the last look (and its replies).
class Tap {
public:
    explicit Tap(std::string path) : path_(std::move(path)) { take(); }
    std::vector<Bytes> take(std::vector<Bytes> *replies = nullptr) {
        if (replies) replies->clear();
        std::ifstream in(path_);
        in.seekg(std::streamoff(offset_));
        std::vector<Bytes> commands;
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line still being written
            offset_ += line.size() + 1;
            if (line.size() < 2 || (line[0] != '>' && line[0] != '<')) continue;
            Bytes b;
            for (size_t i = 2; i + 1 < line.size(); i += 2) b.push_back(uint8_t(std::stoul(line.substr(i, 2), nullptr, 16)));
            if (line[0] == '>')
                commands.push_back(std::move(b));
            else if (replies)
                replies->push_back(std::move(b));
        }
        return commands;
    }

private:
    std::string path_;
    size_t offset_ = 0;
};

struct Sample {
    std::vector<double> ms;
    size_t apdus = 0;  // of the last sample
    double median() {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    }
};

template <typename F>
double timed(F &&f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string &why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
}

void must(CK_RV rv, const char *what) {
    if (rv != CKR_OK) die(std::string(what) + ": " + rvName(rv));
}

CK_SESSION_HANDLE loggedIn(CK_FUNCTION_LIST_PTR f, const Family &fam) {
    CK_SESSION_HANDLE s;
    must(f->C_OpenSession(fam.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), "C_OpenSession");
    CK_RV rv = f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)fam.pin, CK_ULONG(std::strlen(fam.pin)));
    if (rv != CKR_USER_ALREADY_LOGGED_IN) must(rv, "C_Login");
    return s;
}

void listAll(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s) {
    must(f->C_FindObjectsInit(s, nullptr, 0), "C_FindObjectsInit");
    CK_OBJECT_HANDLE h[64];
    CK_ULONG n = 0;
    must(f->C_FindObjects(s, h, 64, &n), "C_FindObjects");
    must(f->C_FindObjectsFinal(s), "C_FindObjectsFinal");
}

// The key a family signs with here: GOST where it has one, else RSA.
const Key &signingKey(const Token &t) {
    for (const Key &k : t.keys)
        if (k.type == kGostKey) return k;
    return t.keys.front();
}

// The time of C_SignInit and C_Sign alone; the signature is checked after.
double signChecked(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, const Key &k, const Bytes &data) {
    Bytes sig;
    const double ms = timed([&] { must(sign(f, s, k, data, sig), "sign"); });
    if (check(k, data, sig) == Verdict::Wrong) die("a signature does not verify");
    return ms;
}

// The two-call form: C_SignInit, the length, then C_Sign with that buffer.
double signTwoCalls(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, const Key &k, const Bytes &data) {
    Bytes sig;
    const double ms = timed([&] {
        CK_MECHANISM mech{k.type == CKK_RSA ? CKM_RSA_PKCS : kGostSign, nullptr, 0};
        must(f->C_SignInit(s, &mech, k.handle), "C_SignInit");
        CK_ULONG len = 0;
        CK_BYTE_PTR d = const_cast<CK_BYTE_PTR>(data.data());
        must(f->C_Sign(s, d, CK_ULONG(data.size()), nullptr, &len), "C_Sign length");
        sig.assign(len, 0);
        must(f->C_Sign(s, d, CK_ULONG(data.size()), sig.data(), &len), "C_Sign");
        sig.resize(len);
    });
    if (check(k, data, sig) == Verdict::Wrong) die("a two-call signature does not verify");
    return ms;
}

// Sends the commands to the reader as a bare client would, optionally
// inside one transaction; the time of one round. Each reply must be the one
// the module got for the same command.
double replay(SCARDHANDLE card, DWORD protocol, const std::vector<Bytes> &commands,
              const std::vector<Bytes> &expected, bool transaction) {
    const SCARD_IO_REQUEST *pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    std::vector<Bytes> replies;
    const double ms = timed([&] {
        if (transaction && SCardBeginTransaction(card) != SCARD_S_SUCCESS) die("SCardBeginTransaction");
        for (const Bytes &c : commands) {
            BYTE reply[600];
            DWORD len = sizeof reply;
            if (SCardTransmit(card, pci, c.data(), DWORD(c.size()), nullptr, reply, &len) != SCARD_S_SUCCESS)
                die("SCardTransmit");
            replies.emplace_back(reply, reply + len);
        }
        if (transaction && SCardEndTransaction(card, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS) die("SCardEndTransaction");
    });
    if (replies != expected) die("the replay's replies differ from the module's");
    return ms;
}

// The longest C_GetSessionInfo on s while another thread signs in a loop
// on o; the signing thread's median signature beside it.
void waitBesideSigning(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_SESSION_HANDLE o, const Key &otherKey,
                       const Bytes &data, int samples, double &longestWait, double &signMs) {
    std::atomic<bool> stop{false};
    Sample signing;
    std::thread signer([&] {
        while (!stop) signing.ms.push_back(signChecked(f, o, otherKey, data));
    });
    longestWait = 0;
    // Let the signer start its loop first.
    while (signing.ms.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int n = 0; n < samples; ++n) {
        CK_SESSION_INFO info;
        longestWait = std::max(longestWait, timed([&] { must(f->C_GetSessionInfo(s, &info), "C_GetSessionInfo"); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    signer.join();
    signMs = signing.median();
}

}  // namespace

int main(int argc, char **argv) {
    std::string module, taps;
    int samples = 21;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--module") module = argv[i + 1];
        else if (a == "--taps") taps = argv[i + 1];
        else if (a == "--samples") samples = std::max(1, std::atoi(argv[i + 1]));
    }
    if (module.empty() || taps.empty()) die("usage: vort_bench --module PATH --taps DIR [--samples N]");
    Module m = Module::load(module);
    CK_FUNCTION_LIST_PTR f = m.f;

    SCARDCONTEXT ctx;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) die("no PC/SC");
    char names[4096];
    DWORD namesLen = sizeof names;
    if (SCardListReaders(ctx, nullptr, names, &namesLen) != SCARD_S_SUCCESS) die("no readers");
    std::vector<std::string> readers;
    for (const char *p = names; *p; p += std::strlen(p) + 1) readers.push_back(p);

    std::printf("%-9s %-4s | %-14s | %-14s | %-14s | %-14s | %-9s %-9s | %-8s %-8s | %-8s | %-14s | %-17s\n",
                "family", "mech", "first open", "find after SL", "sign", "alternating", "replay", "+txn", "ratio",
                "ratio+", "txn cost", "two calls", "info beside sign");
    std::printf("%-9s %-4s | %-14s | %-14s | %-14s | %-14s | %-9s %-9s | %-8s %-8s | %-8s | %-14s | %-17s\n", "",
                "", "APDUs ms", "APDUs ms", "APDUs ms", "APDUs ms", "ms", "ms", "sign/rep", "sign/+tx", "ms",
                "APDUs 2/1", "max ms sign ms");
    const auto &fams = families();
    for (size_t i = 0; i < fams.size(); ++i) {
        const Family &fam = fams[i];
        const Family &other = fams[(i + 1) % fams.size()];
        if (readers.size() <= fam.slot) die("fewer readers than tokens");
        Tap tap(taps + "/tap-" + std::to_string(fam.slot) + ".log");
        Sample first, find, signOne, alternating, bare, withTxn, oneCall, twoCalls;

        for (int n = 0; n < samples; ++n) {
            must(m.initialize(), "C_Initialize");
            CK_ULONG count = 0;
            must(f->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
            tap.take();
            CK_SESSION_HANDLE s;
            first.ms.push_back(timed([&] {
                must(f->C_OpenSession(fam.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), "C_OpenSession");
                listAll(f, s);
            }));
            first.apdus = tap.take().size();
            f->C_CloseSession(s);
            must(f->C_Finalize(nullptr), "C_Finalize");
        }

        must(m.initialize(), "C_Initialize");
        CK_ULONG count = 0;
        must(f->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
        CK_SESSION_HANDLE s = loggedIn(f, fam), o = loggedIn(f, other);
        Token t, ot;
        std::string why;
        if (!discover(f, s, fam, t, why) || !discover(f, o, other, ot, why)) die(why);
        const Key &key = signingKey(t), &otherKey = signingKey(ot);
        const Bytes data = pattern(i, 32);

        for (int n = 0; n < samples; ++n) {
            must(f->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
            tap.take();
            find.ms.push_back(timed([&] { listAll(f, s); }));
            find.apdus = tap.take().size();
        }
        for (int n = 0; n < samples; ++n) {
            signChecked(f, o, otherKey, data);
            tap.take();
            alternating.ms.push_back(signChecked(f, s, key, data));
            alternating.apdus = tap.take().size();
        }
        // The module and its replays in turn, so that both see the same
        // load; each replay sends the commands of the sample before it.
        SCARDHANDLE card;
        DWORD protocol = 0;
        if (SCardConnect(ctx, readers[fam.slot].c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                         &card, &protocol) != SCARD_S_SUCCESS)
            die("SCardConnect " + readers[fam.slot]);
        for (int n = 0; n < samples; ++n) {
            tap.take();
            signOne.ms.push_back(signChecked(f, s, key, data));
            std::vector<Bytes> replies;
            const std::vector<Bytes> commands = tap.take(&replies);
            signOne.apdus = commands.size();
            if (replies.size() != commands.size()) die("the tap holds a command without its reply");
            bare.ms.push_back(replay(card, protocol, commands, replies, false));
            withTxn.ms.push_back(replay(card, protocol, commands, replies, true));
            tap.take();
        }
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        // One call and two calls in turn, their ratio per pair.
        std::vector<double> twoOverOne;
        for (int n = 0; n < samples; ++n) {
            tap.take();
            oneCall.ms.push_back(signChecked(f, s, key, data));
            oneCall.apdus = tap.take().size();
            twoCalls.ms.push_back(signTwoCalls(f, s, key, data));
            twoCalls.apdus = tap.take().size();
            twoOverOne.push_back(twoCalls.ms.back() / oneCall.ms.back());
        }
        Sample ratio{twoOverOne, 0};
        double longestWait = 0, besideSign = 0;
        waitBesideSigning(f, s, o, otherKey, data, samples, longestWait, besideSign);
        tap.take();
        f->C_CloseSession(o);
        f->C_CloseSession(s);
        must(f->C_Finalize(nullptr), "C_Finalize");

        double sg = signOne.median(), rp = bare.median(), rt = withTxn.median();
        std::printf("%-9s %-4s | %4zu %9.3f | %4zu %9.3f | %4zu %9.3f | %4zu %9.3f | %9.3f %9.3f | %8.3f %8.3f | %8.3f | "
                    "%3zu %3zu %6.3f | %8.3f %8.3f\n",
                    fam.name, key.type == kGostKey ? "GOST" : "RSA", first.apdus, first.median(), find.apdus,
                    find.median(), signOne.apdus, sg, alternating.apdus, alternating.median(), rp, rt,
                    rp > 0 ? sg / rp : 0, rt > 0 ? sg / rt : 0, rt - rp, twoCalls.apdus, oneCall.apdus,
                    ratio.median(), longestWait, besideSign);
        std::fflush(stdout);
    }
    SCardReleaseContext(ctx);
    return 0;
}
