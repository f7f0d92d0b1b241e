// The certificate and signature rules every driver applies alike: handing
// out a signature, importing a certificate template, reading a certificate.
#pragma once

#include "pkcs11/VORT_PKCS11.h"

// Hands the card's n-byte signature to the caller: length query, buffer too
// small (CKR_BUFFER_TOO_SMALL, needed length reported) or copy. Logs the
// family's texts.
CK_RV VORT_SignOutput(CK_ULONG tokenType, const uint8_t *signature, CK_ULONG n,
                      CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);

// What a certificate template gave, and its compressed body.
struct VORT_CERT_IMPORT {
    uint8_t value[4096];   // CKA_VALUE, zero-padded
    CK_ULONG valueLen;
    long labelObject;      // position in the object table of the object whose label matched, -1 none
    int idByte;            // the CKA_ID byte, -1 when none was given (0xFF counts as none)
    uint8_t body[4096];    // gzip member of the value
    int32_t bodyLen;
};

// Walks the template with the family's accepted attributes, checks it,
// compresses the value and enforces the 2048-byte limit. CKR_OK leaves the
// body ready to be written to the card.
CK_RV VORT_ImportCertificate(CK_ULONG tokenType, CK_SESSION_HANDLE hSession,
                             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, VORT_CERT_IMPORT *out);

// Decompresses a body read from the card into the certificate block and
// fills value, issuer, serial number, subject and the two dates. Returns 0,
// or 2 when the body does not decompress (the block then keeps valueLen 0).
CK_RV VORT_ReadCertificate(CK_ULONG tokenType, const uint8_t *body, CK_ULONG bodyLen,
                           VORT_CERT_ATTRS *attrs);
