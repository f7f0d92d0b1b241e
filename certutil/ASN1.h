// DER walker: captures the serial number, issuer, validity and subject of
// an X.509 certificate into module globals that the drivers copy.
//
// The fields are taken by the certificate's structure (Certificate ->
// tbsCertificate -> [0] version (optional) -> serialNumber -> signature ->
// issuer -> validity -> subject), so version 1, 2 and 3 certificates and
// names of any shape give the same fields. BER indefinite lengths and
// non-minimal lengths are accepted. The walk never reads outside the data,
// needs no stack per nesting level, and stops at the first item that is not
// where the structure puts it; what was captured up to then stays.
#pragma once

#include <cstddef>
#include <cstdint>

// Serial number, issuer and subject: the whole item as read (identifier,
// length and content octets). A capture that does not fit its buffer is
// dropped: its length stays 0.
extern uint8_t ucIssuer[1024];
extern int32_t isLen;
extern uint8_t ucSN[64];
extern int32_t snLen;
extern uint8_t ucSubject[1024];
extern int32_t sjLen;
// Content octets of the validity times (YYMMDDhhmmssZ for a UTCTime), no
// terminator; a longer time (a GeneralizedTime) keeps its first 13 octets,
// a shorter one leaves the rest zero. All zero when not captured.
extern char notBefore[13];
extern char notAfter[13];
// Universal tag number of each captured time: 23 UTCTime, 24
// GeneralizedTime, 0 none.
extern uint8_t notBeforeType;
extern uint8_t notAfterType;

#define ASN1_UTC_TIME 23
#define ASN1_GENERALIZED_TIME 24

// Clears every capture, then walks `length` octets. Always returns 0.
int parseASN1(const uint8_t *buffer, int32_t length);

// True when the octets are one whole DER certificate by its outer shape: a
// SEQUENCE whose definite length ends exactly at the last octet, holding
// exactly a tbsCertificate SEQUENCE, an algorithm SEQUENCE and a BIT
// STRING, each with a definite length. Nothing inside them is looked at.
bool isWholeCertificate(const uint8_t *der, size_t length);
