/*
 * Keeps the debug lines the module reports in one list, which vort_test_record_log appends to and
 * the query functions read under the same mutex.
 */
#include "DebugLog.h"

#include <mutex>

#include "pkcs11/VORT_PKCS11.h"

namespace debuglog {
namespace {
std::mutex mutex;
std::vector<Line> log;
}  // namespace

std::vector<Line> lines() {
    std::lock_guard lock(mutex);
    // The copy is made while the lock is held, so callers can walk it freely.
    return log;
}

void clear() {
    std::lock_guard lock(mutex);
    log.clear();
}

bool contains(const std::string &text) {
    std::lock_guard lock(mutex);
    for (auto &l : log)
        if (l.text == text) return true;
    return false;
}

bool anyContains(const std::string &needle) {
    std::lock_guard lock(mutex);
    for (auto &l : log)
        if (l.text.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace debuglog

void vort_test_record_log(const char *text, int flag, CK_ULONG number) {
    std::lock_guard lock(debuglog::mutex);
    // A null text is stored as an empty string, since std::string cannot take a null pointer.
    debuglog::log.push_back({text ? text : "", flag, (unsigned long)number});
}
