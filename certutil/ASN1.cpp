#include "ASN1.h"

uint8_t ucIssuer[1024];
int32_t isLen;
uint8_t ucSN[64];
int32_t snLen;
uint8_t ucSubject[1024];
int32_t sjLen;
char notBefore[13];
char notAfter[13];

int parseASN1(const uint8_t *, int32_t) { return 0; }
