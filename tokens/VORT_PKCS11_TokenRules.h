// The certificate and signature rules every driver applies alike: handing
// out a signature, importing a certificate template, reading a certificate.
// The token type picks the family's accepted attributes and log texts.
#pragma once

#include "pkcs11/VORT_PKCS11.h"

// Certificate limits on every token: the DER value and its gzip member.
#define VORT_CERT_MAX 4096
#define VORT_CERT_GZIP_MAX 2048
// Longest CKA_LABEL a certificate template may give.
#define VORT_CERT_LABEL_MAX 40

// Hands the card's n-byte signature to the caller: length query, buffer too
// small (CKR_BUFFER_TOO_SMALL, needed length reported) or copy. Logs the
// family's texts.
CK_RV VORT_SignOutput(CK_ULONG tokenType, const uint8_t *signature, CK_ULONG n,
                      CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);

// Lengths of the RSA signatures the tokens make: the modulus of a key of
// 1024 to 2048 bits (the modulus field holds 256 bytes).
#define VORT_RSA_SIG_MIN 128
#define VORT_RSA_SIG_MAX 256

// Before the card signs: a length query, and a buffer shorter than the
// signature, need no signature. n is its length as known without the card,
// or 0 for an RSA key whose modulus is not read yet; then a length query
// gets the largest RSA length and a buffer below the smallest one is too
// small. True with *rv set (the output rule's result and texts) when so
// answered; false when the card must sign (or the size be read first).
bool VORT_SignAnsweredBeforeCard(CK_ULONG tokenType, CK_ULONG n, CK_BYTE_PTR pSignature,
                                 CK_ULONG_PTR pulSignatureLen, CK_RV *rv);
// With n 0 (an RSA modulus not read yet): true for a buffer that may or may
// not take the signature, which only the modulus decides; the driver reads
// it first (the signature that follows then need not).
bool VORT_SignNeedsKeySize(CK_ULONG n, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);

// What a certificate template gave, and its compressed body.
struct VORT_CERT_IMPORT {
    uint8_t value[VORT_CERT_MAX];  // CKA_VALUE, zero-padded (the last one given)
    CK_ULONG valueLen;
    // Position in the object table of the object whose label the last
    // matching CKA_LABEL named, -1 none. The eToken 72K and JaCarta take the
    // container name from it, before any CKA_ID.
    long labelObject;
    // The last CKA_ID byte, -1 when none was given; 0xFF counts as none
    // except on the identity card, where it is the key reference 0x87/0x88.
    int idByte;
    // The container ID named by the later of CKA_ID and a matching
    // CKA_LABEL (that object's id[0]), -1 none: the KAZTOKEN's target.
    int containerId;
    uint8_t body[VORT_CERT_MAX];  // gzip member of the value
    int32_t bodyLen;
};

// A certificate template's CKA_VALUE (the last one given) that is not one
// whole DER certificate: CKR_ATTRIBUTE_VALUE_INVALID, logged with its
// length. CKR_OK without a CKA_VALUE. The core asks before it reads the
// card's table; the import below asks again for its direct callers.
CK_RV VORT_CheckCertificateValue(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount);

// Walks the template with the family's accepted attributes, checks it,
// compresses the value and enforces the 2048-byte limit. CKR_OK leaves the
// body ready to be written to the card; a compression failure also becomes
// the session's ulDeviceError. Reads the object table for label matches.
CK_RV VORT_ImportCertificate(CK_ULONG tokenType, CK_SESSION_HANDLE hSession,
                             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, VORT_CERT_IMPORT *out);

// Decompresses a body read from the card into the certificate block and
// fills value, issuer, serial number, subject and the two dates. Returns 0,
// or 2 when the body does not decompress (the block is then left as it was,
// so valueLen stays 0).
CK_RV VORT_ReadCertificate(CK_ULONG tokenType, const uint8_t *body, CK_ULONG bodyLen,
                           VORT_CERT_ATTRS *attrs);

// The part of VORT_ReadCertificate after the decompression, for a driver
// that holds the DER already: value, parse, issuer, serial, subject, dates.
// Returns 0, or 2 for a value that does not fit the block.
CK_RV VORT_FillCertificate(const uint8_t *der, int32_t derLen, VORT_CERT_ATTRS *attrs);

// The user PIN state of a wrong-PIN answer that counts the tries left
// (63 Cx): COUNT_LOW, FINAL_TRY with one left, LOCKED with none.
CK_FLAGS VORT_PinFlagsOfTriesLeft(unsigned triesLeft);

// The new PIN lengths a family's C_SetPIN takes: those its token
// information states (ulMinPinLen, ulMaxPinLen).
bool VORT_NewPinLenInRange(CK_ULONG tokenType, CK_ULONG newPinLen);

// The one RSA modulus size the families generate.
#define VORT_RSA_KEY_BITS 2048

// Refuses, before any card command, a key-pair template that asks for an
// RSA size the token does not make, or gives CKA_MODULUS_BITS as anything
// but one CK_ULONG: CKR_ATTRIBUTE_VALUE_INVALID. CKR_OK when the mechanism
// is not RSA key-pair generation or no size is asked for (the token's own).
CK_RV VORT_CheckKeyPairSize(CK_ULONG tokenType, CK_MECHANISM_TYPE mechanism, const CK_ATTRIBUTE *pPublicKeyTemplate,
                            CK_ULONG ulPublicKeyAttributeCount, const CK_ATTRIBUTE *pPrivateKeyTemplate,
                            CK_ULONG ulPrivateKeyAttributeCount);
