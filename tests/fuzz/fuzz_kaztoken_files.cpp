// The KAZTOKEN file functions over card data directly: the first byte picks
// the function. 0: mapFileParser over the rest as a map image; 1: TLVParser
// over the rest as the reply to a SELECT; 2: removing an entry (the rest's
// first byte gives its length, taken from the end) from the rest as a map,
// which stops before any card command for want of a session.
#include <algorithm>
#include <cstring>

#include "tokens/VORT_PKCS11_KAZTOKEN.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const uint8_t *rest = data + 1;
    const unsigned long n = (unsigned long)(size - 1);
    switch (data[0] % 3) {
        case 0:
            mapFileParser(rest, n);
            if (tmpObjCount > MAPFILE_ENTRIES) __builtin_trap();
            for (unsigned long i = 0; i < tmpObjCount; ++i)
                if (tmpLabelLen[i] > MAPFILE_ENTRY_MAX) __builtin_trap();
            break;
        case 1:
            if (n > VORT_OUTPUT_SIZE) return 0;
            std::memcpy(pbyOutput, rest, n);
            dwReplyLen = DWORD(n);
            TLVParser();
            break;
        case 2: {
            if (n < 1) return 0;
            const unsigned long entry = std::min<unsigned long>(rest[0], n - 1);
            updateMapFile(0, 1, rest + 1, n - 1 - entry, rest + 1 + (n - 1 - entry), entry);
            updateMapFile(0, 0, rest + 1, n - 1 - entry, rest + 1 + (n - 1 - entry), entry);
            break;
        }
    }
    return 0;
}
