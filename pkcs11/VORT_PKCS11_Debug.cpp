/*
 * Provides the log hooks and a local timestamp. Plain text goes through VORT_PKCS11_DebugD with
 * flag 0, which hands lines to the test recorder when VORT_DEBUG_RECORDING is defined and
 * otherwise discards them.
 */
#include "VORT_PKCS11_Debug.h"

#include <cstring>
#include <ctime>

char str_t[21];

void VORT_PKCS11_InitDebug() {}

void VORT_PKCS11_Debug(const char *text) { VORT_PKCS11_DebugD(text, 0, 0); }

#ifdef VORT_DEBUG_RECORDING
// Test builds hand every log line to the test support library.
void vort_test_record_log(const char *text, int flag, CK_ULONG number);
void VORT_PKCS11_DebugD(const char *text, int flag, CK_ULONG number) {
    vort_test_record_log(text, flag, number);
}
#else
void VORT_PKCS11_DebugD(const char *, int, CK_ULONG) {}
#endif

void VORT_PKCS11_CloseDebug() {}

void getTime() {
    std::memset(str_t, ' ', 20);
    str_t[20] = 0;
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    // The format gives 20 characters for a four-digit year, which with the terminator exactly
    // fills the 21 bytes.
    std::strftime(str_t, sizeof str_t, "%Y.%m.%d %H:%M:%S ", &local);
}
