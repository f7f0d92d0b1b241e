// KAZTOKEN card files and map file: the map state the enumeration keeps
// and the file functions of the driver.
#pragma once

#include "pkcs11/VORT_PKCS11.h"

#define MAPFILE_SIZE 2048
#define MAPFILE_ENTRIES 50
#define MAPFILE_ENTRY_MAX 40

extern const uint32_t MAPFILE_HEADER;
// The map image as the last enumeration read it, header included.
extern uint8_t mapFile[MAPFILE_SIZE];
extern unsigned long mapFileLen;
// The entries of the last parse: ID and label, without the terminator.
extern uint8_t tmpLabel[MAPFILE_ENTRIES][MAPFILE_ENTRY_MAX];
extern unsigned long tmpLabelLen[MAPFILE_ENTRIES];
extern unsigned long tmpObjCount;
extern unsigned long lastID;
// Size of the file the last SELECT reported.
extern uint8_t hiByte, loByte;
// False when the last map read broke the map limits: what fits is listed,
// but the map is never rewritten from such an image.
extern bool mapFileSound;

// The file size from the reply to the last SELECT: 0, or 2 (no template).
CK_RV TLVParser();
// Splits a map image into tmpLabel; 0, or 4 when it breaks the map limits.
CK_RV mapFileParser(const uint8_t *data, unsigned long length);
// mode 1 removes the entry (ID and label), any other appends it (with its
// 00); then rewrites the map file. A CREATE FILE or write that fails puts
// the map's previous image back. 0, 1 entry not found, 2 card error,
// 3 the new image would not fit, 6 the write failed, 7 failed and the
// previous map could not be put back either.
CK_RV updateMapFile(CK_SESSION_HANDLE hSession, int mode, const uint8_t *map, unsigned long mapLength,
                    const uint8_t *entry, unsigned long entryLength);
// Reads the selected file in 256-byte blocks; *pLength the capacity in,
// the bytes read out. 0, 2 card error, 3 buffer too small.
CK_RV readBinary(CK_SESSION_HANDLE hSession, uint8_t *buffer, unsigned long *pLength);
// Writes into the selected file in pieces of 255 bytes. 0, or 10.
CK_RV VORT_WriteBinaryKT(CK_SESSION_HANDLE hSession, const uint8_t *buffer, unsigned long offset,
                         unsigned long length);
