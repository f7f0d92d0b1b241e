// Debug log hooks. The shipped module writes nothing; the tests link a
// recording version of the same functions.
#pragma once

#include "VORT_PKCS11.h"

void VORT_PKCS11_InitDebug();
void VORT_PKCS11_Debug(const char *text);
void VORT_PKCS11_DebugD(const char *text, int flag, CK_ULONG number);
void VORT_PKCS11_CloseDebug();
void getTime();
