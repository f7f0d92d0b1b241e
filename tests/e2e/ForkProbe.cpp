// fork while another thread is inside the module, as a host that starts
// helper programs does:
//
//   vort_fork_probe --module PATH --parent-slot S --child-slot C [--forks N]
//
// The parent logs in on slot S and keeps a second thread signing there.
// Each child calls C_Initialize (it must find the library not initialised
// and no lock held), signs on slot C and calls C_Finalize; a child that
// makes no progress for 20 s is ended by its alarm and reported as hung.
// After each child the parent must sign as before: the child never
// released or used the parent's PC/SC context or card handles. The
// children work on another token than the parent, so that no card-level
// login state is shared. Exit 0 when every answer was right.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "P11Client.h"

using namespace e2e;

namespace {

// After fork only async-signal-safe output: the other thread may have
// held stdio's lock.
void say(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) {
        size_t len = std::min(size_t(n), sizeof buf - 1);
        if (write(1, buf, len) < 0) return;
    }
}

// Opens a logged-in session on the slot and lists its token; CKR_OK or the
// failing call's code, named in *where.
CK_RV openToken(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot, CK_SESSION_HANDLE &s, Token &t, std::string &where) {
    const Family *fam = familyOfSlot(slot);
    if (!fam) return where = "no such slot", CKR_SLOT_ID_INVALID;
    CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    if (rv != CKR_OK) return where = "C_OpenSession", rv;
    rv = f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)fam->pin, CK_ULONG(std::strlen(fam->pin)));
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return where = "C_Login", rv;
    if (!discover(f, s, *fam, t, where)) return CKR_GENERAL_ERROR;
    return CKR_OK;
}

// Signs once with every key of the token; the number of right signatures,
// or -1 with the first wrong answer told.
int signAll(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, const Token &t, uint64_t seed, const char *who) {
    int right = 0;
    for (const Key &k : t.keys) {
        Bytes data = pattern(seed++, 32), sig;
        CK_RV rv = sign(f, s, k, data, sig);
        if (rv != CKR_OK) {
            say("%s: sign with key ID %s: %s\n", who, hex(k.id).c_str(), rvName(rv));
            return -1;
        }
        if (check(k, data, sig) == Verdict::Wrong) {
            say("%s: signature by key ID %s does not verify\n", who, hex(k.id).c_str());
            return -1;
        }
        ++right;
    }
    return right;
}

int child(const Module &m, CK_SLOT_ID slot) {
    alarm(20);
    CK_RV rv = m.initialize();
    say("child: C_Initialize %s\n", rvName(rv));
    bool ok = rv == CKR_OK;
    // A host goes on after CKR_CRYPTOKI_ALREADY_INITIALIZED: what it then
    // does to the parent is part of what is looked at.
    CK_ULONG count = 0;
    rv = m.f->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) say("child: C_GetSlotList %s\n", rvName(rv));
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    Token t;
    std::string where;
    rv = openToken(m.f, slot, s, t, where);
    if (rv != CKR_OK) {
        say("child: %s %s\n", where.c_str(), rvName(rv));
        ok = false;
    } else {
        int right = signAll(m.f, s, t, 7, "child");
        say("child: %d signatures verified\n", right < 0 ? 0 : right);
        ok = ok && right > 0;
        rv = m.f->C_CloseSession(s);
        if (rv != CKR_OK) say("child: C_CloseSession %s\n", rvName(rv)), ok = false;
    }
    rv = m.f->C_Finalize(nullptr);
    say("child: C_Finalize %s\n", rvName(rv));
    return ok && rv == CKR_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string module;
    CK_SLOT_ID parentSlot = 1, childSlot = 2;
    int forks = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--module") module = v;
        else if (a == "--parent-slot") parentSlot = std::stoul(v);
        else if (a == "--child-slot") childSlot = std::stoul(v);
        else if (a == "--forks") forks = std::stoi(v);
    }
    if (module.empty()) {
        std::fprintf(stderr, "usage: vort_fork_probe --module PATH [--parent-slot S] [--child-slot C] [--forks N]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    Module m = Module::load(module);
    CK_RV rv = m.initialize();
    if (rv != CKR_OK) return say("parent: C_Initialize %s\n", rvName(rv)), 1;
    CK_ULONG count = 0;
    m.f->C_GetSlotList(CK_TRUE, nullptr, &count);
    CK_SESSION_HANDLE mine, busy;
    Token t;
    std::string where;
    if ((rv = openToken(m.f, parentSlot, mine, t, where)) != CKR_OK)
        return say("parent: %s %s\n", where.c_str(), rvName(rv)), 1;
    if ((rv = m.f->C_OpenSession(parentSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &busy)) != CKR_OK)
        return say("parent: second C_OpenSession %s\n", rvName(rv)), 1;

    // The second thread: signs without pause, so a fork finds it inside
    // the module. Its outcome is told once it has stopped.
    std::atomic<bool> stop{false};
    std::atomic<long> busyRight{0}, busyWrong{0}, busyFailed{0};
    std::atomic<CK_RV> busyLast{CKR_OK};
    std::thread worker([&] {
        uint64_t seed = 1000;
        while (!stop) {
            const Key &k = t.keys[seed % t.keys.size()];
            Bytes data = pattern(seed++, 32), sig;
            CK_RV r = sign(m.f, busy, k, data, sig);
            if (r != CKR_OK) busyFailed++, busyLast = r;
            else if (check(k, data, sig) == Verdict::Wrong) busyWrong++;
            else busyRight++;
        }
    });

    bool ok = true;
    for (int i = 0; i < forks; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pid_t pid = fork();
        if (pid == 0) _exit(child(m, childSlot));
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return say("parent: fork failed\n"), 1;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
            say("parent: child %d HUNG (ended by its alarm after 20 s)\n", i);
            ok = false;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            say("parent: child %d failed (status 0x%x)\n", i, status);
            ok = false;
        }
        int right = signAll(m.f, mine, t, 100 + uint64_t(i) * 10, "parent");
        say("parent: after child %d, %d signatures verified\n", i, right < 0 ? 0 : right);
        if (right <= 0) ok = false;
    }
    stop = true;
    worker.join();
    say("parent: second thread: %ld verified, %ld wrong, %ld failed (last %s)\n", busyRight.load(), busyWrong.load(),
        busyFailed.load(), rvName(busyLast.load()));
    if (busyWrong || busyFailed || !busyRight) ok = false;
    m.f->C_CloseSession(busy);
    m.f->C_CloseSession(mine);
    rv = m.f->C_Finalize(nullptr);
    say("parent: C_Finalize %s\n", rvName(rv));
    if (rv != CKR_OK) ok = false;
    say("fork probe: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
