// Many threads in several processes on every token at once, each answer
// checked: object searches against the token's listing, attributes against
// the values read at the start, every signature against the key's public
// half. A wrong result with CKR_OK is the fault this looks for; any other
// failing call is counted by function and code.
//
//   vort_stress --module PATH [--threads 16] [--processes 2] [--seconds 20]
//   vort_stress --module PATH --waits [--seconds 5]
//
// --waits: two threads sign in a loop, each on its own token, while a third
// asks another token's information and a fourth opens sessions on the last
// token and closes them with C_CloseAllSessions; at the end C_Finalize comes
// while both still sign. The module's lock serves calls in their order of
// arrival, so each of those waits for a few signatures at most.
//
// The processes fork before the module is loaded and meet through pipes.
// They log in one after the other (an applet's selection, which a process's
// first session makes, ends the card's login for every connection, and the
// next process's login brings it back for all), start work together, and
// close only when all work has ended (a logout, as the identity card's
// reset, also ends the login of every other process). Each keeps
// one logged-in session per token open throughout: login belongs to the
// token, so every other session of it sees it. A call that hangs ends the
// process after a while without progress.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "P11Client.h"

using namespace e2e;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string module;
    int threads = 16;
    int processes = 2;
    int seconds = 20;
    int stallSeconds = 30;
    bool waits = false;
};

struct Tally {
    std::mutex m;
    std::map<std::tuple<std::string, CK_SLOT_ID, std::string>, long> errors;
    std::vector<std::string> wrong;  // the first few, for the report
    long wrongCount = 0;
    std::atomic<long> calls{0}, rsaVerified{0}, gostVerified{0}, gostLengthOnly{0}, finds{0}, randoms{0};

    void error(const char *fn, CK_SLOT_ID slot, CK_RV rv) {
        std::lock_guard lock(m);
        ++errors[{fn, slot, rvName(rv)}];
    }
    void wrongResult(CK_SLOT_ID slot, const std::string &what) {
        std::lock_guard lock(m);
        ++wrongCount;
        if (wrong.size() < 20) wrong.push_back("slot " + std::to_string(slot) + ": " + what);
    }
};

// One process's side of the meeting points: children write to the parent
// and wait for its answer.
struct Meeting {
    std::vector<int> fromChildren, toChildren;  // parent's ends
    int up = -1, down = -1;                      // a child's ends

    bool meet() const {
        char c = 1;
        if (up >= 0) return write(up, &c, 1) == 1 && read(down, &c, 1) == 1;
        bool ok = true;
        for (int fd : fromChildren) ok = read(fd, &c, 1) == 1 && ok;
        for (int fd : toChildren) ok = write(fd, &c, 1) == 1 && ok;
        return ok;
    }
};

struct World {
    CK_FUNCTION_LIST_PTR f = nullptr;
    std::vector<Token> tokens;
    Tally tally;
    Clock::time_point deadline;
};

// The objects of a token that a template of class (or of ID) selects.
std::set<CK_OBJECT_HANDLE> expected(const Token &t, std::optional<CK_OBJECT_CLASS> cls, const Bytes *id) {
    std::set<CK_OBJECT_HANDLE> out;
    for (const auto &o : t.objects)
        if ((!cls || o.cls == *cls) && (!id || o.id == *id)) out.insert(o.handle);
    return out;
}

void find(World &w, const Token &t, CK_SESSION_HANDLE s, std::mt19937_64 &rng) {
    static const std::optional<CK_OBJECT_CLASS> classes[] = {std::nullopt, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY,
                                                             CKO_CERTIFICATE};
    auto cls = classes[rng() % 4];
    const Bytes *id = rng() % 3 == 0 ? &t.objects[rng() % t.objects.size()].id : nullptr;
    CK_ATTRIBUTE tmpl[2];
    CK_ULONG n = 0;
    CK_OBJECT_CLASS c = cls.value_or(0);
    if (cls) tmpl[n++] = {CKA_CLASS, &c, sizeof c};
    if (id) tmpl[n++] = {CKA_ID, const_cast<uint8_t *>(id->data()), CK_ULONG(id->size())};
    const CK_SLOT_ID slot = t.family->slot;
    w.tally.calls++;
    CK_RV rv = w.f->C_FindObjectsInit(s, n ? tmpl : nullptr, n);
    if (rv != CKR_OK) return w.tally.error("C_FindObjectsInit", slot, rv);
    std::multiset<CK_OBJECT_HANDLE> got;
    for (int round = 0; round < 64; ++round) {
        CK_OBJECT_HANDLE h[2] = {0, 0};
        CK_ULONG count = 0;
        w.tally.calls++;
        // Two at a time: the search's place is kept between calls.
        rv = w.f->C_FindObjects(s, h, 2, &count);
        if (rv != CKR_OK) {
            w.f->C_FindObjectsFinal(s);
            return w.tally.error("C_FindObjects", slot, rv);
        }
        if (count > 2) return w.tally.wrongResult(slot, "C_FindObjects counted " + std::to_string(count) + " of 2");
        if (count == 0) break;
        got.insert(h, h + count);
        std::this_thread::yield();
    }
    w.tally.calls++;
    rv = w.f->C_FindObjectsFinal(s);
    if (rv != CKR_OK) return w.tally.error("C_FindObjectsFinal", slot, rv);
    auto want = expected(t, cls, id);
    if (std::multiset<CK_OBJECT_HANDLE>(want.begin(), want.end()) != got) {
        std::string what = "search (class " + (cls ? std::to_string(*cls) : std::string("any")) +
                           (id ? ", ID " + hex(*id) : std::string()) + ") found";
        for (auto h : got) what += " " + std::to_string(h);
        what += ", expected";
        for (auto h : want) what += " " + std::to_string(h);
        return w.tally.wrongResult(slot, what);
    }
    w.tally.finds++;
}

void attributes(World &w, const Token &t, CK_SESSION_HANDLE s, std::mt19937_64 &rng) {
    const Object &o = t.objects[rng() % t.objects.size()];
    std::vector<Bytes> v;
    w.tally.calls++;
    CK_RV rv = readAttributes(w.f, s, o.handle, {CKA_CLASS, CKA_ID, CKA_LABEL}, v);
    if (rv != CKR_OK) return w.tally.error("C_GetAttributeValue", t.family->slot, rv);
    CK_OBJECT_CLASS cls = 0;
    if (v[0].size() == sizeof cls) std::memcpy(&cls, v[0].data(), sizeof cls);
    if (cls != o.cls || v[1] != o.id || v[2] != o.label)
        w.tally.wrongResult(t.family->slot, "object " + std::to_string(o.handle) + " answered class " +
                                                std::to_string(cls) + " ID " + hex(v[1]) + ", was class " +
                                                std::to_string(o.cls) + " ID " + hex(o.id));
}

void signOnce(World &w, const Token &t, CK_SESSION_HANDLE s, std::mt19937_64 &rng, bool gost) {
    std::vector<const Key *> keys;
    for (const auto &k : t.keys)
        if ((k.type == kGostKey) == gost) keys.push_back(&k);
    if (keys.empty()) return;
    const Key &k = *keys[rng() % keys.size()];
    Bytes data = pattern(rng(), gost ? 32 : 1 + rng() % 64);
    Bytes sig;
    w.tally.calls += 2;
    CK_RV rv = sign(w.f, s, k, data, sig);
    if (rv != CKR_OK) return w.tally.error(gost ? "sign GOST" : "sign RSA", t.family->slot, rv);
    switch (check(k, data, sig)) {
    case Verdict::Verified: (gost ? w.tally.gostVerified : w.tally.rsaVerified)++; break;
    case Verdict::LengthOnly: w.tally.gostLengthOnly++; break;
    case Verdict::Wrong:
        w.tally.wrongResult(t.family->slot, std::string(gost ? "GOST" : "RSA") + " signature by key ID " +
                                                hex(k.id) + " does not verify (" + std::to_string(sig.size()) +
                                                " octets)");
    }
}

void randomOnce(World &w, const Token &t, CK_SESSION_HANDLE s) {
    Bytes a(32), b(32);
    w.tally.calls += 2;
    CK_RV rv = w.f->C_GenerateRandom(s, a.data(), CK_ULONG(a.size()));
    if (rv == CKR_OK) rv = w.f->C_GenerateRandom(s, b.data(), CK_ULONG(b.size()));
    if (rv != CKR_OK) return w.tally.error("C_GenerateRandom", t.family->slot, rv);
    if (a == b) w.tally.wrongResult(t.family->slot, "two random draws of 32 octets are equal: " + hex(a));
    w.tally.randoms++;
}

void operate(World &w, const Token &t, CK_SESSION_HANDLE s, std::mt19937_64 &rng) {
    unsigned pick = unsigned(rng() % 100);
    if (pick < 30) return find(w, t, s, rng);
    if (pick < 50) return attributes(w, t, s, rng);
    if (pick < 75) return signOnce(w, t, s, rng, false);
    if (pick < 90) return t.family->gost ? signOnce(w, t, s, rng, true) : signOnce(w, t, s, rng, false);
    if (pick < 95 && t.family->random) return randomOnce(w, t, s);
    // Login belongs to the token: another session already holds it.
    w.tally.calls++;
    CK_RV rv = w.f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)t.family->pin, CK_ULONG(std::strlen(t.family->pin)));
    if (rv != CKR_USER_ALREADY_LOGGED_IN && rv != CKR_OK) w.tally.error("C_Login", t.family->slot, rv);
}

void worker(World &w, int index, std::atomic<long> &progress) {
    std::mt19937_64 rng(uint64_t(getpid()) * 1000003u + uint64_t(index));
    std::vector<CK_SESSION_HANDLE> own(w.tokens.size(), CK_INVALID_HANDLE);
    auto open = [&](const Token &t, CK_SESSION_HANDLE &s) {
        w.tally.calls++;
        CK_RV rv = w.f->C_OpenSession(t.family->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
        if (rv != CKR_OK) {
            s = CK_INVALID_HANDLE;
            w.tally.error("C_OpenSession", t.family->slot, rv);
        }
        return rv == CKR_OK;
    };
    auto close = [&](const Token &t, CK_SESSION_HANDLE &s) {
        w.tally.calls++;
        CK_RV rv = w.f->C_CloseSession(s);
        if (rv != CKR_OK) w.tally.error("C_CloseSession", t.family->slot, rv);
        s = CK_INVALID_HANDLE;
    };
    while (Clock::now() < w.deadline) {
        size_t i = rng() % w.tokens.size();
        const Token &t = w.tokens[i];
        if (rng() % 8 == 0) {
            // A short-lived session beside the long ones.
            CK_SESSION_HANDLE s;
            if (open(t, s)) {
                operate(w, t, s, rng);
                close(t, s);
            }
        } else {
            if (own[i] == CK_INVALID_HANDLE && !open(t, own[i])) continue;
            operate(w, t, own[i], rng);
            if (rng() % 16 == 0) close(t, own[i]);
        }
        progress++;
    }
    for (size_t i = 0; i < own.size(); ++i)
        if (own[i] != CK_INVALID_HANDLE) close(w.tokens[i], own[i]);
}

// One logged-in session per token, its objects and keys listed.
bool prepare(World &w, std::vector<CK_SESSION_HANDLE> &anchors, std::string &why) {
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    CK_RV rv = w.f->C_GetSlotList(CK_TRUE, slots, &count);
    if (rv != CKR_OK) return why = std::string("C_GetSlotList ") + rvName(rv), false;
    for (const Family &fam : families()) {
        if (std::find(slots, slots + std::min<CK_ULONG>(count, 8), fam.slot) == slots + std::min<CK_ULONG>(count, 8))
            return why = std::string("no token in slot of ") + fam.name, false;
        CK_SESSION_HANDLE s;
        rv = w.f->C_OpenSession(fam.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        if (rv != CKR_OK) return why = std::string("C_OpenSession on ") + fam.name + " " + rvName(rv), false;
        anchors.push_back(s);
        rv = w.f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)fam.pin, CK_ULONG(std::strlen(fam.pin)));
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
            return why = std::string("C_Login on ") + fam.name + " " + rvName(rv), false;
        Token t;
        std::string discovered;
        if (!discover(w.f, s, fam, t, discovered)) return why = std::string(fam.name) + ": " + discovered, false;
        if (t.keys.empty()) return why = std::string(fam.name) + ": no private keys", false;
        w.tokens.push_back(std::move(t));
    }
    return true;
}

// The longest time one kind of call took, and how many there were.
struct Longest {
    std::atomic<long> count{0};
    std::atomic<double> seconds{0};
    void add(double s) {
        ++count;
        double was = seconds.load();
        while (s > was && !seconds.compare_exchange_weak(was, s)) {
        }
    }
};

template <class Call>
CK_RV timed(Longest &into, Call call) {
    const auto start = Clock::now();
    const CK_RV rv = call();
    into.add(std::chrono::duration<double>(Clock::now() - start).count());
    return rv;
}

int runWaits(const Options &o) {
    Module m = Module::load(o.module);
    World w;
    w.f = m.f;
    std::vector<CK_SESSION_HANDLE> anchors;
    std::string why;
    CK_RV rv = m.initialize();
    if (rv != CKR_OK || !prepare(w, anchors, why)) {
        std::printf("stress waits: setup failed: %s\n", rv != CKR_OK ? rvName(rv) : why.c_str());
        return 1;
    }
    Longest signs, infos, closes;
    std::atomic<bool> stop{false};
    std::atomic<long> failures{0};
    // The RSA key of a token signs; the first key when it has none.
    auto signer = [&](const Token &t) {
        const Key *key = &t.keys.front();
        for (const auto &k : t.keys)
            if (k.type == CKK_RSA) key = &k;
        CK_SESSION_HANDLE s;
        if (w.f->C_OpenSession(t.family->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return ++failures, void();
        CK_MECHANISM mech{key->type == CKK_RSA ? CKM_RSA_PKCS : kGostSign, nullptr, 0};
        const Bytes data = pattern(1, 32);
        for (long n = 0;; ++n) {
            if (w.f->C_SignInit(s, &mech, key->handle) != CKR_OK) break;  // C_Finalize came
            Bytes sig(512);
            CK_ULONG len = CK_ULONG(sig.size());
            const CK_RV r = timed(signs, [&] { return w.f->C_Sign(s, const_cast<CK_BYTE_PTR>(data.data()),
                                                                  CK_ULONG(data.size()), sig.data(), &len); });
            if (r != CKR_OK) break;
            sig.resize(len);
            if (n % 16 == 0 && check(*key, data, sig) == Verdict::Wrong) ++failures;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(signer, std::cref(w.tokens[0]));
    threads.emplace_back(signer, std::cref(w.tokens[1]));
    threads.emplace_back([&] {
        while (!stop) {
            CK_TOKEN_INFO info;
            if (timed(infos, [&] { return w.f->C_GetTokenInfo(w.tokens[2].family->slot, &info); }) != CKR_OK) ++failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    threads.emplace_back([&] {
        const CK_SLOT_ID slot = w.tokens[3].family->slot;
        while (!stop) {
            CK_SESSION_HANDLE s;
            for (int i = 0; i < 2; ++i)
                if (w.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) ++failures;
            if (timed(closes, [&] { return w.f->C_CloseAllSessions(slot); }) != CKR_OK) ++failures;
            // The anchor went with the others; log in again for the next round.
            if (w.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) == CKR_OK)
                w.f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)w.tokens[3].family->pin,
                             CK_ULONG(std::strlen(w.tokens[3].family->pin)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    stop = true;
    threads[2].join();
    threads[3].join();
    // C_Finalize while both still sign.
    Longest finalize;
    if (timed(finalize, [&] { return w.f->C_Finalize(nullptr); }) != CKR_OK) ++failures;
    threads[0].join();
    threads[1].join();

    const double sig = signs.seconds.load() * 1000, info = infos.seconds.load() * 1000,
                 close = closes.seconds.load() * 1000, fin = finalize.seconds.load() * 1000;
    std::printf("stress waits: longest C_Sign %.1f ms of %ld, C_GetTokenInfo %.1f ms of %ld, "
                "C_CloseAllSessions %.1f ms of %ld, C_Finalize %.1f ms, failures %ld\n",
                sig, signs.count.load(), info, infos.count.load(), close, closes.count.load(), fin, failures.load());
    // Ahead of a call stand at most one call of each other thread: two
    // signatures and the other's short call. Four signatures leave room
    // for the scheduler.
    const double bound = 4 * sig + 20;
    const bool ok = failures == 0 && signs.count > 10 && infos.count > 0 && closes.count > 0 && info <= bound &&
                    close <= bound && fin <= bound;
    std::printf("stress waits: %s (bound %.1f ms)\n", ok ? "passed" : "FAILED", bound);
    return ok ? 0 : 1;
}

int runProcess(const Options &o, const Meeting &meeting, int number) {
    // Process n sets up after n meetings; the setup phase has one meeting
    // a process, and one more ends the work.
    int met = 0;
    auto meet = [&]() { return ++met, meeting.meet(); };
    for (int i = 0; i < number; ++i) meet();
    Module m = Module::load(o.module);
    World w;
    w.f = m.f;
    auto fail = [&](const std::string &why) {
        std::printf("stress process %d: setup failed: %s\n", number, why.c_str());
        std::fflush(stdout);
        while (met < o.processes + 1) meet();  // the others are not left waiting
        return 1;
    };
    CK_RV rv = m.initialize();
    if (rv != CKR_OK) return fail(std::string("C_Initialize ") + rvName(rv));
    std::vector<CK_SESSION_HANDLE> anchors;
    if (std::string why; !prepare(w, anchors, why)) return fail(why);
    while (met < o.processes)
        if (!meet()) return fail("the other processes went away");

    w.deadline = Clock::now() + std::chrono::seconds(o.seconds);
    std::vector<std::atomic<long>> progress(size_t(o.threads));
    std::vector<std::thread> threads;
    for (int i = 0; i < o.threads; ++i) threads.emplace_back(worker, std::ref(w), i, std::ref(progress[size_t(i)]));
    // A thread that makes no progress for a while is stuck in the module.
    std::vector<long> seen(size_t(o.threads), -1);
    auto lastMove = Clock::now();
    while (Clock::now() < w.deadline + std::chrono::seconds(o.stallSeconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bool moved = false, allDone = Clock::now() >= w.deadline;
        for (size_t i = 0; i < seen.size(); ++i) {
            long now = progress[i].load();
            moved |= now != seen[i];
            seen[i] = now;
        }
        if (moved) lastMove = Clock::now();
        if (allDone && !moved) break;
        if (Clock::now() - lastMove > std::chrono::seconds(o.stallSeconds)) {
            std::printf("stress process %d: HUNG: no thread has made progress for %d s\n", number, o.stallSeconds);
            std::fflush(stdout);
            _exit(4);
        }
    }
    for (auto &t : threads) t.join();
    bool metAfter = meet();

    for (size_t i = 0; i < anchors.size(); ++i) {
        rv = w.f->C_CloseSession(anchors[i]);
        if (rv != CKR_OK) w.tally.error("C_CloseSession", w.tokens[i].family->slot, rv);
    }
    rv = w.f->C_Finalize(nullptr);
    if (rv != CKR_OK) w.tally.error("C_Finalize", 0, rv);

    Tally &t = w.tally;
    long errors = 0;
    for (auto &[k, n] : t.errors) errors += n;
    std::printf("stress process %d: calls %ld, RSA verified %ld, GOST verified %ld, GOST length only %ld, "
                "searches right %ld, random pairs %ld, wrong results %ld, failed calls %ld\n",
                number, t.calls.load(), t.rsaVerified.load(), t.gostVerified.load(), t.gostLengthOnly.load(),
                t.finds.load(), t.randoms.load(), t.wrongCount, errors);
    for (auto &line : t.wrong) std::printf("  wrong: %s\n", line.c_str());
    for (auto &[k, n] : t.errors)
        std::printf("  failed: %s on slot %lu: %s x%ld\n", std::get<0>(k).c_str(), (unsigned long)std::get<1>(k),
                    std::get<2>(k).c_str(), n);
    std::fflush(stdout);
    if (!metAfter) return 1;
    return t.wrongCount || errors ? 1 : 0;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: vort_stress --module PATH [--threads N] [--processes N] [--seconds N] [--waits]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--waits") {
            o.waits = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        std::string v = argv[++i];
        if (a == "--module") o.module = v;
        else if (a == "--threads") o.threads = std::stoi(v);
        else if (a == "--processes") o.processes = std::stoi(v);
        else if (a == "--seconds") o.seconds = std::stoi(v);
        else usage();
    }
    if (o.module.empty() || o.threads < 1 || o.processes < 1 || o.seconds < 1) usage();
    if (o.waits) return runWaits(o);

    Meeting parent;
    std::vector<pid_t> children;
    for (int p = 1; p < o.processes; ++p) {
        int up[2], down[2];
        if (pipe(up) || pipe(down)) return 2;
        pid_t pid = fork();
        if (pid < 0) return 2;
        if (pid == 0) {
            Meeting child;
            child.up = up[1];
            child.down = down[0];
            close(up[0]);
            close(down[1]);
            for (int fd : parent.fromChildren) close(fd);
            for (int fd : parent.toChildren) close(fd);
            std::fflush(stdout);
            _exit(runProcess(o, child, p));
        }
        close(up[1]);
        close(down[0]);
        parent.fromChildren.push_back(up[0]);
        parent.toChildren.push_back(down[1]);
        children.push_back(pid);
    }
    int rc = runProcess(o, parent, 0);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("stress: process %d ended with status 0x%x\n", pid, status);
            rc = 1;
        }
    }
    std::printf("stress: %s\n", rc ? "FAILED" : "passed");
    return rc;
}
