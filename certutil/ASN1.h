// DER walker: captures the serial number, issuer, validity and subject of
// an X.509 certificate into module globals that the drivers copy.
#pragma once

#include <cstdint>

extern uint8_t ucIssuer[1024];
extern int32_t isLen;
extern uint8_t ucSN[64];
extern int32_t snLen;
extern uint8_t ucSubject[1024];
extern int32_t sjLen;
// Content octets of the validity times (YYMMDDhhmmssZ for a UTCTime), no terminator.
extern char notBefore[13];
extern char notAfter[13];

int parseASN1(const uint8_t *buffer, int32_t length);
