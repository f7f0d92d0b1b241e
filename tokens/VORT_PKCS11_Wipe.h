// Clearing memory that held a PIN. A plain memset of a buffer that is not
// read again may be dropped by the compiler; stores through a volatile
// pointer may not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkcs11/VORT_PKCS11.h"

inline void VORT_Wipe(void *p, size_t n) {
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    while (n--) *v++ = 0;
}

// The shared reply buffer after a command that carried a PIN: a card may
// echo what it was sent.
inline void VORT_WipeReply() { VORT_Wipe(pbyOutput, sizeof pbyOutput); }
