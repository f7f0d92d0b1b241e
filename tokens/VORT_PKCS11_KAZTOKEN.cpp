// KAZTOKEN driver: an ISO 7816-4 file-system token. Each key container is
// a set of files named 00 ID under the container directory 1000/1000, and
// the map file 1000/1010/1010 lists the containers (ID and label).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <utility>

#include "VORT_PKCS11_KAZTOKEN.h"
#include "VORT_PKCS11_TokenRules.h"
#include "VORT_PKCS11_Tokens.h"
#include "VORT_PKCS11_Wipe.h"
#include "pkcs11/VORT_PKCS11_Debug.h"

// ---------------------------------------------------------------- map state

const uint32_t MAPFILE_HEADER = 0x10000001;
// Keeps an in-memory image of the token's map file and builds the object table from it, since the
// map is what says which containers exist. Loading the objects selects and parses the map, then
// probes the files of each listed container; the other operations rely on that state and on the
// handles it produced. Key generation reloads it first, and both generation and deletion rewrite
// the map before touching the key files. Commands go through one send helper and share a single
// reply buffer, so file sizes and data must be taken out before the next exchange.
uint8_t mapFile[MAPFILE_SIZE];
// Bytes of mapFile in use, including the 4-byte header. After a successful load it is at least 4,
// even when the token has no map file.
unsigned long mapFileLen = 0;
// Parsed entries: the ID byte followed by the label, without the terminating 00. The matching
// length is in tmpLabelLen.
uint8_t tmpLabel[MAPFILE_ENTRIES][MAPFILE_ENTRY_MAX];
unsigned long tmpLabelLen[MAPFILE_ENTRIES];
unsigned long tmpObjCount = 0;
// ID of the last entry kept by the parser, not a running maximum. New containers get this plus one
// and are appended, so an ID freed in the middle of the map is not used again.
unsigned long lastID = 0;
// Size of the selected file, high and low byte, as left by TLVParser. readSelected depends on
// them, so parsing must come directly before reading.
uint8_t hiByte = 0, loByte = 0;
// False when the map broke its form or its limits. Its objects are still loaded, but key
// generation and deletion refuse to rewrite such a map.
bool mapFileSound = true;

namespace {

constexpr CK_ULONG SW_WARNING_PIN = 0x6300;  // 63 xx: wrong PIN, xx the retries
constexpr CK_ULONG SW_SECURITY = 0x6982;
constexpr CK_ULONG SW_PIN_LOCKED = 0x6983;
constexpr CK_ULONG SW_FILE_NOT_FOUND = 0x6A82;
constexpr CK_ULONG SW_FILE_EXISTS = 0x6A89;
constexpr CK_ULONG SW_ALREADY_LOGGED_IN = 0x6F86;

constexpr uint8_t ID_MAX = 254;
constexpr CK_ULONG PIN_MAX = 32;  // VERIFY carries the PIN whole
constexpr CK_ULONG RANDOM_MAX = 256;
constexpr size_t LABEL_BYTES = 16;                   // drawn from the card for a new label
// 1 + 32 + 1 = 34 bytes, terminator included.
constexpr size_t NEW_ENTRY_LEN = 1 + 2 * LABEL_BYTES + 1;  // ID, 32 hex characters, 00
constexpr CK_ULONG RSA_PADDING_MIN = 11;             // 00 01, at least 8 FF, 00
constexpr size_t MODULUS_MAX = sizeof VORT_PUBKEY_ATTRS::modulus;
constexpr size_t GOST_VALUE_MAX = sizeof VORT_PUBKEY_ATTRS::value;
constexpr size_t SHORT_LC_MAX = 255;
// An offset has 15 bits in UPDATE BINARY: ISO 7816-4 gives the top bit of P1 another meaning.
constexpr unsigned long WRITE_OFFSET_MAX = 32767;
constexpr size_t WRITE_PIECE = 255;

// Container directories below 1000/1000.
constexpr uint8_t DIR_PUBLIC = 0x01, DIR_PRIVATE = 0x02, DIR_CERT = 0x04;

// ---------------------------------------------------------------- commands

// A command APDU of at most a short Lc and an Le. add() never writes past
// the end; a command that would is refused unsent.
class Apdu {
public:
    Apdu(std::initializer_list<uint8_t> bytes) { add(bytes); }
    ~Apdu() { VORT_Wipe(buf_.data(), n_); }  // VERIFY and CHANGE REFERENCE DATA carry PINs
    Apdu(const Apdu &) = delete;
    Apdu &operator=(const Apdu &) = delete;
    Apdu &add(std::initializer_list<uint8_t> bytes) { return add(std::span<const uint8_t>(bytes.begin(), bytes.size())); }
    Apdu &add(std::span<const uint8_t> bytes) {
        if (bytes.size() > buf_.size() - n_) {
            overflow_ = true;
            return *this;
        }
        std::copy(bytes.begin(), bytes.end(), buf_.begin() + n_);
        n_ += bytes.size();
        return *this;
    }
    Apdu &add(uint8_t b) { return add({b}); }
    Apdu &fill(uint8_t b, size_t count) {
        for (size_t i = 0; i < count; ++i) add(b);
        return *this;
    }
    const uint8_t *data() const { return buf_.data(); }
    DWORD size() const { return DWORD(n_); }
    bool overflow() const { return overflow_; }

private:
    // Five header bytes (the length byte among them), up to 255 data bytes and one Le: 261 in
    // total.
    std::array<uint8_t, 5 + SHORT_LC_MAX + 1> buf_{};
    size_t n_ = 0;
    bool overflow_ = false;
};

// One exchange with the reply capacity the command allows.
CK_RV send(CK_SESSION_HANDLE hSession, const Apdu &apdu, DWORD capacity) {
    if (apdu.overflow()) return CKR_FUNCTION_FAILED;
    // Used in both directions: the capacity goes in, and the received length, status word
    // included, is read from it afterwards.
    dwReplyLen = capacity;
    return VORTSCProcessAPDUEx(hSession, apdu.data(), apdu.size());
}

// The data part of the last reply.
std::span<const uint8_t> replyData() { return {pbyOutput, dwReplyLen >= 2 ? size_t(dwReplyLen) - 2 : 0}; }

// Decides whether a command may carry an Le after its data. A session without an entry or protocol
// information is treated as not T=0.
bool onT0(CK_SESSION_HANDLE hSession) {
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    return s && s->pioSendPci && s->pioSendPci->dwProtocol == SCARD_PROTOCOL_T0;
}

// SELECT by path from the MF (P1 08, P2 04). With fcp the card is asked for
// the template: T=1 carries Le 00, T=0 leaves it to GET RESPONSE.
CK_RV selectPath(CK_SESSION_HANDLE hSession, std::initializer_list<uint8_t> path, bool fcp = false) {
    Apdu apdu{0x00, 0xA4, 0x08, 0x04, uint8_t(path.size())};
    apdu.add(path);
    if (fcp && !onT0(hSession)) apdu.add(0x00);
    // 258 leaves room for 256 template bytes and the status word; without a template 4 is enough.
    return send(hSession, apdu, fcp ? 258 : 4);
}

// A container's file in one of the three directories.
CK_RV selectContainerFile(CK_SESSION_HANDLE hSession, uint8_t dir, uint8_t id, bool fcp = false) {
    // The file name is the pair 00 ID, the same in the three directories; dir alone tells public
    // key, private key and certificate apart.
    return selectPath(hSession, {0x10, 0x00, 0x10, 0x00, 0x60, dir, 0x00, id}, fcp);
}

// Creates the file below the currently selected directory, so the caller has to select that
// directory first where it matters. The template length must fit one byte; those built here have
// 31 and 39.
CK_RV createFile(CK_SESSION_HANDLE hSession, std::span<const uint8_t> fcp) {
    Apdu apdu{0x00, 0xE0, 0x00, 0x00, uint8_t(fcp.size())};
    apdu.add(fcp);
    return send(hSession, apdu, 4);
}

// The template of a transparent EF (the map file, a certificate file).
std::array<uint8_t, 31> efTemplate(uint8_t f1, uint8_t f2, unsigned long size) {
    // The size is stored high byte first: 300 becomes 01 2C.
    return {0x62, 0x1D, 0x82, 0x02, 0x01, 0x00, 0x80, 0x02, uint8_t(size >> 8), uint8_t(size), 0x83,
            0x02, f1,   f2,   0x86, 0x0F, 0x42, 0x00, 0x02, 0x00, 0x00,         0x00,          0x00,
            0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

constexpr uint8_t MAP_DIR_TEMPLATE[] = {0x62, 0x1D, 0x82, 0x02, 0x38, 0x00, 0x80, 0x02, 0x00, 0x10, 0x83,
                                        0x02, 0x10, 0x10, 0x86, 0x0F, 0x43, 0x02, 0x02, 0x00, 0x00, 0x00,
                                        0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Key files: size, T1 T2 of the proprietary object 85, and whether the
// security attributes are those of a private key.
struct KeyFile {
    // File size in bytes, written into the template high byte first.
    uint16_t size;
    // For private keys t1 is the value privateKeyKind later looks for: 0x23 for RSA, 0x03 for
    // GOST.
    uint8_t t1, t2;
    bool priv;
};
constexpr KeyFile RSA_PRIVATE{0x0288, 0x23, 0x00, true}, RSA_PUBLIC{0x0180, 0x33, 0x00, false},
    GOST_PRIVATE{0x0020, 0x03, 0x20, true}, GOST_PUBLIC{0x0040, 0x13, 0x20, false};

// Both key files of a container use the same ID; the key kind and the private flag fill in the
// bytes that differ.
std::array<uint8_t, 39> keyTemplate(const KeyFile &k, uint8_t id) {
    return {0x62, 0x25, 0x82, 0x02, 0x10, 0x00, 0x80, 0x02, uint8_t(k.size >> 8), uint8_t(k.size),
            0x83, 0x02, 0x00, id,   0x85, 0x06, k.t1, k.t2, 0x00, 0xFF,
            0x00, 0x00, 0x86, 0x0F, uint8_t(k.priv ? 0x47 : 0x46), uint8_t(k.priv ? 0x02 : 0x00), 0x02,
            uint8_t(k.priv ? 0x02 : 0x00), 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

// ---------------------------------------------------------------- helpers

CK_RV logged(const char *text, CK_RV rv) {
    // Returns rv unchanged, so that an error can be logged and returned in one statement.
    VORT_PKCS11_Debug(text);
    return rv;
}

// The middle argument is logged and the last one returned: the card's status stays in the log
// while the caller gets the mapped code.
CK_RV logged(const char *text, CK_ULONG number, CK_RV rv) {
    VORT_PKCS11_DebugD(text, 1, number);
    return rv;
}

// The entry of a handle that holds an object, or null.
VORT_OBJECT *objectAt(CK_OBJECT_HANDLE hObject) {
    // Handles start at 1 and are the table index plus one. The pointer leads into the table, so it
    // is void once the objects are loaded again.
    if (!VORTObj || hObject == 0 || hObject > ulObjCount) return nullptr;
    VORT_OBJECT &o = VORTObj[hObject - 1];
    return o.hObject == OBJECT_HANDLE_UNUSED || !o.pAttrs ? nullptr : &o;
}

// Texts of a file read: the map file's (readBinary) or a certificate's.
struct ReadTexts {
    const char *blockFailed, *blockTooBig, *restFailed, *restTooBig, *wrongLength;
};
constexpr ReadTexts MAP_READ{"KAZTOKEN readBinary APDU read file error ",
                             "KAZTOKEN readBinary APDU buffer too small error",
                             "KAZTOKEN readBinary APDU select map file error ",
                             "KAZTOKEN readBinary 2 buffer too small error",
                             "KAZTOKEN readBinary APDU reply length error "};
constexpr ReadTexts CERT_READ{"KAZTOKEN GetCertificate APDU read cert error ",
                              "KAZTOKEN GetCertificate cert file too big error",
                              "KAZTOKEN GetCertificate APDU select map file error ",
                              "KAZTOKEN GetCertificate cert file too big error",
                              "KAZTOKEN GetCertificate APDU reply length error "};
// Reading the certificate that a new one replaces.
constexpr ReadTexts CERT_KEEP_READ{"KAZTOKEN CreateObject read old certificate error ",
                                   "KAZTOKEN CreateObject old certificate too big error",
                                   "KAZTOKEN CreateObject read old certificate error ",
                                   "KAZTOKEN CreateObject old certificate too big error",
                                   "KAZTOKEN CreateObject old certificate reply length error "};

// Reads the selected file, of the size TLVParser found, in 256-byte blocks
// and the rest. Every block lands at its own offset, and none past the
// capacity. 0, 2 (card error) or 3 (buffer too small).
CK_RV readSelected(CK_SESSION_HANDLE hSession, uint8_t *buffer, unsigned long *pLength, const ReadTexts &texts) {
    const unsigned long capacity = *pLength;
    unsigned long total = 0;
    // A block shorter or longer than asked for is a card error, never a gap.
    auto take = [&](unsigned long offset, size_t asked, const char *tooBig) -> CK_RV {
        const std::span<const uint8_t> data = replyData();
        if (data.size() != asked) return logged(texts.wrongLength, data.size(), 2);
        total += data.size();
        if (offset > capacity || data.size() > capacity - offset) return logged(tooBig, 3);
        if (!data.empty()) std::memcpy(buffer + offset, data.data(), data.size());
        return 0;
    };
    for (unsigned i = 0; i < hiByte; ++i) {
        if (const CK_RV r = send(hSession, Apdu{0x00, 0xB0, uint8_t(i), 0x00, 0x00}, 258))
            return logged(texts.blockFailed, r, 2);
        if (const CK_RV r = take(i * 256UL, 256, texts.blockTooBig)) return r;
    }
    if (loByte != 0) {
        if (const CK_RV r = send(hSession, Apdu{0x00, 0xB0, hiByte, 0x00, loByte}, DWORD(loByte) + 2))
            return logged(texts.restFailed, r, 2);
        if (const CK_RV r = take(hiByte * 256UL, loByte, texts.restTooBig)) return r;
    }
    *pLength = total;
    return 0;
}

// Walks the entries of a map image: f(position, length) for each, where the
// entry is length bytes (ID and label) followed by its 00. Returns false
// when the image breaks the map's form: a header cut short, an entry
// without its terminator, an empty entry.
template <class F>
bool forEachEntry(const uint8_t *map, unsigned long length, F &&f) {
    // Length 0 is accepted as an empty map; 1 to 3 bytes cannot hold the header.
    if (length > 0 && length < sizeof MAPFILE_HEADER) return false;
    bool sound = true;
    for (unsigned long at = sizeof MAPFILE_HEADER; at < length;) {
        // The search is bounded by the image, so a missing terminator ends the walk instead of
        // running past it.
        const uint8_t *end = static_cast<const uint8_t *>(std::memchr(map + at, 0, length - at));
        if (!end) return false;
        const unsigned long n = (unsigned long)(end - (map + at));
        // An empty entry spoils the verdict but not the walk: later entries are still visited. f
        // returns false to stop early.
        if (n == 0) sound = false;
        else if (!f(at, n)) return sound;
        // Steps over the terminator: an entry of 3 bytes at position 4 has its 00 at 7, and the
        // next begins at 8.
        at += n + 1;
    }
    return sound;
}

// Position of the entry whose ID and label are exactly these bytes, or -1.
// Only whole entries match, never bytes inside another entry.
long findEntry(const uint8_t *map, unsigned long mapLength, const uint8_t *entry, unsigned long entryLength) {
    // Stays -1 unless a match is found. Positions count from the start of the map, header
    // included, so a match is at 4 or later.
    long found = -1;
    forEachEntry(map, mapLength, [&](unsigned long at, unsigned long n) {
        if (n == entryLength && std::memcmp(map + at, entry, n) == 0) found = long(at);
        // Returning false ends the walk at the first match.
        return found < 0;
    });
    return found;
}

// Puts an EF back as it was before a rewrite that failed after the old
// file was deleted: whatever the rewrite left goes, and a file that was
// there is created again with its old bytes. One attempt; 0 or the first
// failing result.
CK_RV putBackFile(CK_SESSION_HANDLE hSession, std::initializer_list<uint8_t> dir, uint8_t f1, uint8_t f2,
                  const uint8_t *old, unsigned long oldLength, bool existed) {
    if (const CK_RV r = selectPath(hSession, dir)) return r;
    const CK_RV del = send(hSession, Apdu{0x00, 0xE4, 0x00, 0x00, 0x02, f1, f2}, 4);
    if (del != 0 && del != SW_FILE_NOT_FOUND) return del;
    if (!existed) return 0;
    if (const CK_RV r = createFile(hSession, efTemplate(f1, f2, oldLength))) return r;
    return VORT_WriteBinaryKT(hSession, old, 0, oldLength);
}

// Rewrites the map file with this image: DELETE FILE, CREATE FILE of the
// new size, the image written. A CREATE FILE or write that fails once the
// old file is gone puts the previous image back. 0, 2 (card error), 6 (the
// write failed) or 7 (failed, and the previous map is not back either).
CK_RV writeMapImage(CK_SESSION_HANDLE hSession, const uint8_t *image, unsigned long length, const uint8_t *previous,
                    unsigned long previousLength) {
    if (const CK_RV r = selectPath(hSession, {0x10, 0x00, 0x10, 0x10}))
        return logged("KAZTOKEN updateMapFile 1 APDU read file error ", r, 2);
    const CK_RV del = send(hSession, Apdu{0x00, 0xE4, 0x00, 0x00, 0x02, 0x10, 0x10}, 4);
    if (del != 0 && del != SW_FILE_NOT_FOUND) return logged("KAZTOKEN updateMapFile 2 APDU read file error ", del, 2);
    CK_RV rv = 0;
    if (const CK_RV r = createFile(hSession, efTemplate(0x10, 0x10, length)))
        rv = logged("KAZTOKEN updateMapFile 3 APDU read file error ", r, 2);
    else if (const CK_RV w = VORT_WriteBinaryKT(hSession, image, 0, length))
        rv = logged("KAZTOKEN updateMapFile write binary error ", w, 6);
    if (rv == 0) return 0;
    // Without the map every container would drop out of the listing.
    if (const CK_RV r = putBackFile(hSession, {0x10, 0x00, 0x10, 0x10}, 0x10, 0x10, previous, previousLength, del == 0))
        return logged("KAZTOKEN updateMapFile map file not restored ", r, 7);
    return rv;
}

// The map image with the entry appended (mode 0) or removed (mode 1) into
// image. 0, 1 entry not found, 3 the new image would not fit.
CK_RV buildMapImage(int mode, const uint8_t *map, unsigned long mapLength, const uint8_t *entry,
                    unsigned long entryLength, uint8_t (&image)[MAPFILE_SIZE], unsigned long *length) {
    std::memset(image, 0, sizeof image);
    if (mapLength > MAPFILE_SIZE) return logged("KAZTOKEN updateMapFile map file too big ", mapLength, 3);
    if (mode == 1) {
        const long p = findEntry(map, mapLength, entry, entryLength);
        if (p < 0) return logged("KAZTOKEN updateMapFile Label not found in map file ", 1);
        const unsigned long rest = (unsigned long)p + entryLength + 1;
        std::memcpy(image, map, size_t(p));
        std::memcpy(image + p, map + rest, mapLength - rest);
        *length = mapLength - entryLength - 1;
    } else {
        if (entryLength > MAPFILE_SIZE - mapLength)
            return logged("KAZTOKEN updateMapFile map file too big ", mapLength + entryLength, 3);
        std::memcpy(image, map, mapLength);
        std::memcpy(image + mapLength, entry, entryLength);
        *length = mapLength + entryLength;
    }
    return 0;
}

// ---------------------------------------------------------------- objects

// Appends a record of the container to the table. 0, or 1 when its
// attribute block cannot be allocated.
CK_RV addRecord(CK_OBJECT_CLASS cls, bool gost, const uint8_t *entry, unsigned long entryLen) {
    // The attribute block is allocated before the table is touched, so a failure leaves the table
    // and its count as they were.
    void *attrs = nullptr;
    switch (cls) {
    case CKO_CERTIFICATE:
        if ((attrs = std::malloc(sizeof(VORT_CERT_ATTRS)))) *static_cast<VORT_CERT_ATTRS *>(attrs) = certAttrTempl;
        break;
    case CKO_PUBLIC_KEY:
        if ((attrs = std::malloc(sizeof(VORT_PUBKEY_ATTRS)))) {
            auto *a = static_cast<VORT_PUBKEY_ATTRS *>(attrs);
            *a = pubKeyAttrTempl;
            // The template's key type is kept for RSA and replaced for GOST.
            if (gost) a->keyType = CKK_VORT_GOST;
        }
        break;
    default:
        if ((attrs = std::malloc(sizeof(VORT_PRIVKEY_ATTRS)))) {
            auto *a = static_cast<VORT_PRIVKEY_ATTRS *>(attrs);
            *a = privKeyAttrTempl;
            if (gost) a->keyType = CKK_VORT_GOST;
        }
        break;
    }
    if (!attrs) return OBJINIT_NO_MEMORY;
    // There is no bounds check: the caller must have allocated enough slots, which fObjectsInitKT
    // does with three per container.
    VORT_OBJECT &o = VORTObj[ulObjCount];
    // Index plus one, the relation objectAt undoes. 0 thus never names an object.
    o.hObject = ulObjCount + 1;
    o.tokenType = TOKEN_TYPE_KT;
    o.objClass = cls;
    o.bPrivate = cls == CKO_PRIVATE_KEY;
    const unsigned long labelLen = entryLen - 1;  // at most 39: fits label and name
    std::memset(o.label, 0, sizeof o.label);
    std::memcpy(o.label, entry + 1, labelLen);
    std::memset(o.name, 0, sizeof o.name);
    // The label is kept a second time as name, because fDestroyObjectKT rebuilds the map entry
    // from name and the ID.
    std::memcpy(o.name, entry + 1, labelLen);
    o.nameLen = labelLen;
    o.bToken = CK_TRUE;
    o.bModifiable = CK_FALSE;
    std::memset(o.id, 0, sizeof o.id);
    o.id[0] = entry[0];
    o.pAttrs = attrs;
    // Counted last, once the record is complete.
    ++ulObjCount;
    return 0;
}

// None covers a template that is too short or has another layout; such a container gets no key
// records, though its certificate is still looked for.
enum class KeyKind { None, Rsa, Gost };

// The kind of key a private-key file holds, from bytes 10 to 12 of the
// template in the last reply.
KeyKind privateKeyKind() {
    const std::span<const uint8_t> fcp = replyData();
    // Thirteen bytes are needed for index 12 to be valid. The tag and length of object 85 are
    // checked before its first byte is trusted as the kind.
    if (fcp.size() < 13 || fcp[10] != 0x85 || fcp[11] != 0x06) return KeyKind::None;
    return fcp[12] == 0x23 ? KeyKind::Rsa : fcp[12] == 0x03 ? KeyKind::Gost : KeyKind::None;
}

// Whether the map can take one more generated entry.
bool mapHasRoom() {
    // Room means both a free slot in the parsed table and 34 free bytes in the image.
    return tmpObjCount < MAPFILE_ENTRIES && mapFileLen <= MAPFILE_SIZE - NEW_ENTRY_LEN;
}

// Writes the map back to the image the last enumeration read, over the
// one an operation wrote with the entry appended (mode 0) or removed
// (mode 1); should that fail, the operation's image goes back on the card.
CK_RV restoreMap(CK_SESSION_HANDLE hSession, int mode, const uint8_t *entry, unsigned long entryLength) {
    static uint8_t written[MAPFILE_SIZE];
    unsigned long length = 0;
    if (const CK_RV r = buildMapImage(mode, mapFile, mapFileLen, entry, entryLength, written, &length)) return r;
    return writeMapImage(hSession, mapFile, mapFileLen, written, length);
}

// Undoes a key generation that failed after its map entry was written:
// the map goes back to the image before, and only then do the key files
// this call created go (a map that still lists the container keeps its
// files, or every later enumeration would fail on it). Files the card
// already held under the ID are never touched.
void undoContainer(CK_SESSION_HANDLE hSession, const uint8_t *entry, unsigned long entryLength, uint8_t id,
                   bool privateMade, bool publicMade) {
    if (const CK_RV r = restoreMap(hSession, 0, entry, entryLength)) {
        VORT_PKCS11_DebugD("KAZTOKEN GenerateKeyPair map file not restored ", 1, r);
        return;
    }
    for (auto [dir, made] : {std::pair{DIR_PRIVATE, privateMade}, std::pair{DIR_PUBLIC, publicMade}})
        if (made && selectContainerFile(hSession, dir, id) == 0) send(hSession, Apdu{0x00, 0xE4, 0x00, 0x00}, 4);
}

// After a certificate was written: the table read again, and the handle of
// the container's certificate record handed out (none when the map does
// not list the container).
CK_RV certificateStored(CK_SESSION_HANDLE hSession, uint8_t id, CK_OBJECT_HANDLE_PTR phObject) {
    oiFlags |= 1;
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    const CK_RV reload = VORTObjectsInit(hSession, s ? s->tokenType : TOKEN_TYPE_KT);
    if (reload == OBJINIT_NO_MEMORY) return CKR_HOST_MEMORY;
    if (reload == OBJINIT_CARD_ERROR) return CKR_DEVICE_ERROR;
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    for (CK_ULONG i = 0; VORTObj && i < ulObjCount && !found; ++i) {
        const VORT_OBJECT &o = VORTObj[i];
        if (o.hObject != OBJECT_HANDLE_UNUSED && o.objClass == CKO_CERTIFICATE && o.id[0] == id) found = o.hObject;
    }
    if (phObject) *phObject = found;
    return logged("KAZTOKEN CreateObject CKR_OK", CKR_OK);
}

// Logs the status and the key handle, and gives the same result for every signing command that
// fails.
CK_RV signFailed(const char *text, CK_RV r) {
    VORT_PKCS11_DebugD(text, 1, r);
    VORT_PKCS11_DebugD("KAZTOKEN Sign key handle ", 1, hSignKeyKT);
    return CKR_FUNCTION_FAILED;
}

}  // namespace

// ---------------------------------------------------------------- file functions

CK_RV TLVParser() {
    // Cleared first, so a failed parse leaves size 0 instead of that of the previous file.
    hiByte = loByte = 0;
    // 62 L 80 02 LH LL: the size must lie inside the reply.
    if (dwReplyLen >= 6 + 2 && pbyOutput[0] == 0x62) {
        // Bytes 4 and 5 hold the size, high byte first: 02 34 is 564. It must be read before
        // another command replaces the reply.
        hiByte = pbyOutput[4];
        loByte = pbyOutput[5];
        return 0;
    }
    return logged("KAZTOKEN Parse TLV error ", 2);
}

CK_RV mapFileParser(const uint8_t *data, unsigned long length) {
    // Starts from an empty result, so an unreadable map gives no entries and lastID 0, which makes
    // 1 the first ID handed out.
    tmpObjCount = 0;
    lastID = 0;
    unsigned long k = 0;
    bool withinLimits = true;
    const bool wellFormed = forEachEntry(data, length, [&](unsigned long at, unsigned long n) {
        // A full table ends the walk, while an overlong entry is skipped and the walk goes on.
        // Both make the result 4, yet the entries kept so far remain usable.
        if (k == MAPFILE_ENTRIES || n > MAPFILE_ENTRY_MAX) {
            withinLimits = false;
            return k < MAPFILE_ENTRIES;  // an overlong entry is passed over
        }
        std::memcpy(tmpLabel[k], data + at, n);
        tmpLabelLen[k] = n;
        ++k;
        return true;
    });
    tmpObjCount = k;
    // The first byte of an entry is its ID. An ID of 0 cannot occur, as it would read as a
    // terminator.
    if (k > 0) lastID = tmpLabel[k - 1][0];
    if (wellFormed && withinLimits) return 0;
    VORT_PKCS11_Debug("KAZTOKEN mapFileParser map file breaks its limits");
    return 4;
}

CK_RV updateMapFile(CK_SESSION_HANDLE hSession, int mode, const uint8_t *map, unsigned long mapLength,
                    const uint8_t *entry, unsigned long entryLength) {
    static uint8_t image[MAPFILE_SIZE];
    unsigned long length = 0;
    if (const CK_RV r = buildMapImage(mode, map, mapLength, entry, entryLength, image, &length)) return r;
    return writeMapImage(hSession, image, length, map, mapLength);
}

CK_RV readBinary(CK_SESSION_HANDLE hSession, uint8_t *buffer, unsigned long *pLength) {
    // The file must be selected and its size parsed beforehand.
    return readSelected(hSession, buffer, pLength, MAP_READ);
}

// Writes to the currently selected file in pieces that fit a short command. Length 0 sends nothing
// and succeeds.
CK_RV VORT_WriteBinaryKT(CK_SESSION_HANDLE hSession, const uint8_t *buffer, unsigned long offset,
                         unsigned long length) {
    // offset + length may reach 32768, which puts the last byte at 32767. The first test keeps the
    // subtraction in the second from wrapping.
    if (offset > WRITE_OFFSET_MAX || length > WRITE_OFFSET_MAX + 1 - offset)
        return logged("KAZTOKEN WriteBinary error ", length, 10);
    // 600 bytes from offset 0 go as 255, 255 and 90, at offsets 0, 255 and 510; the last is sent
    // as 01 FE.
    for (unsigned long done = 0; done < length; done += WRITE_PIECE) {
        const size_t piece = std::min<unsigned long>(WRITE_PIECE, length - done);
        const unsigned long at = offset + done;
        Apdu apdu{0x00, 0xD6, uint8_t(at >> 8), uint8_t(at), uint8_t(piece)};
        apdu.add(std::span<const uint8_t>(buffer + done, piece));
        if (const CK_RV r = send(hSession, apdu, 2)) return logged("KAZTOKEN WriteBinary error ", r, 10);
    }
    return 0;
}

// ---------------------------------------------------------------- operations

CK_RV fLoginKT(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
               CK_ULONG ulPinLen) {
    if (!pPin && ulPinLen) return CKR_ARGUMENTS_BAD;
    // VERIFY carries the PIN whole, up to the longest the token takes.
    if (ulPinLen > PIN_MAX) return logged("KAZTOKEN Login CKR_PIN_LEN_RANGE", CKR_PIN_LEN_RANGE);
    Apdu apdu{0x00, 0x20, 0x00, uint8_t(userType), uint8_t(ulPinLen)};
    apdu.add(std::span<const uint8_t>(pPin, ulPinLen));
    const CK_RV r = send(hSession, apdu, 2);
    VORT_WipeReply();
    if (r == 0) {
        VORT_NotePinState(hSession, 0);
        return logged("KAZTOKEN Login CKR_OK", CKR_OK);
    }
    if ((r & ~CK_RV(0xFF)) == SW_WARNING_PIN) {
        // 63 Cx counts the tries left; another 63 xx only says the PIN was wrong.
        VORT_NotePinState(hSession, (r & 0xF0) == 0xC0 ? VORT_PinFlagsOfTriesLeft(unsigned(r & 0x0F))
                                                        : CKF_USER_PIN_COUNT_LOW);
        return logged("KAZTOKEN Login CKR_PIN_INCORRECT", CKR_PIN_INCORRECT);
    }
    if (r == SW_ALREADY_LOGGED_IN)
        return logged("KAZTOKEN Login CKR_USER_ALREADY_LOGGED_IN", CKR_USER_ALREADY_LOGGED_IN);
    if (r == SW_PIN_LOCKED) {
        VORT_NotePinState(hSession, CKF_USER_PIN_LOCKED);
        return logged("KAZTOKEN Login CKR_PIN_LOCKED", CKR_PIN_LOCKED);
    }
    VORT_PKCS11_Debug("KAZTOKEN Login CKR_GENERAL_ERROR");
    return logged("KAZTOKEN Login error: ", r, CKR_GENERAL_ERROR);
}

CK_RV fLogoutKT(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession) {
    if (const CK_RV r = send(hSession, Apdu{0x80, 0x40, 0x00, 0x00}, 4))
        return logged("KAZTOKEN Logout CKR_FUNCTION_FAILED", r, CKR_FUNCTION_FAILED);
    return logged("KAZTOKEN Logout CKR_OK", CKR_OK);
}

// Loads the map, then rebuilds the object table from it. Failures while reading the map return
// before the old table is freed; after that point earlier handles and record pointers are void.
CK_RV fObjectsInitKT(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession) {
    std::memset(mapFile, 0, sizeof mapFile);
    mapFileLen = 0;
    mapFileSound = true;
    std::memset(pbyOutput, 0, 258);

    const CK_RV r = selectPath(hSession, {0x10, 0x00, 0x10, 0x10, 0x10, 0x10});
    // No map yet: its directory is created and the token counts as empty. A directory that already
    // exists, or a card that denies the creation, is no error here.
    if (r == SW_FILE_NOT_FOUND) {
        if (const CK_RV s = selectPath(hSession, {0x10, 0x00}))
            return logged("KAZTOKEN ObjectsInit APDU select dir for create map file error ", s, OBJINIT_CARD_ERROR);
        const CK_RV c = createFile(hSession, MAP_DIR_TEMPLATE);
        if (c != 0 && c != SW_FILE_EXISTS && c != SW_SECURITY)
            return logged("KAZTOKEN ObjectsInit APDU create map file error ", c, OBJINIT_CARD_ERROR);
        // The parser does not run on this path, so the results of an earlier load are cleared by
        // hand.
        tmpObjCount = 0;
        lastID = 0;
    } else if (r != 0) {
        return logged("KAZTOKEN ObjectsInit 1 APDU select map file error ", r, OBJINIT_CARD_ERROR);
    } else {
        // Selected once more by ID, this time for the template, from which TLVParser takes the
        // file size.
        Apdu byId{0x00, 0xA4, 0x00, 0x04, 0x02, 0x10, 0x10};
        if (!onT0(hSession)) byId.add(0xFF);
        if (const CK_RV s = send(hSession, byId, 258))
            return logged("KAZTOKEN ObjectsInit 2 APDU select map file error ", s, OBJINIT_CARD_ERROR);
        if (TLVParser() != 0) return OBJINIT_CARD_ERROR;
        mapFileLen = sizeof mapFile;
        if (const CK_RV b = readBinary(hSession, mapFile, &mapFileLen)) {
            mapFileLen = 0;
            return b;
        }
        // A broken map does not stop the load; the flag is what blocks later changes to it.
        mapFileSound = mapFileParser(mapFile, mapFileLen) == 0;
    }
    // Covers a missing map and one of size 0. The header is put into memory alone; the card gets
    // it with the next map rewrite.
    if (mapFileLen == 0) {
        // Stored least significant byte first, whatever the host's order.
        const uint8_t header[] = {uint8_t(MAPFILE_HEADER), uint8_t(MAPFILE_HEADER >> 8),
                                  uint8_t(MAPFILE_HEADER >> 16), uint8_t(MAPFILE_HEADER >> 24)};
        std::memcpy(mapFile, header, sizeof header);
        mapFileLen = sizeof header;
    }

    VORT_FreeObjects();
    if (tmpObjCount == 0) return OBJINIT_OK;
    // Three slots per container: public key, private key and certificate. Slots left over stay
    // marked unused and lie beyond ulObjCount.
    VORTObj = static_cast<VORT_OBJECT *>(std::calloc(3 * tmpObjCount, sizeof(VORT_OBJECT)));
    if (!VORTObj) return OBJINIT_NO_MEMORY;
    for (unsigned long i = 0; i < 3 * tmpObjCount; ++i) VORTObj[i].hObject = OBJECT_HANDLE_UNUSED;

    for (unsigned long k = 0; k < tmpObjCount; ++k) {
        const uint8_t *entry = tmpLabel[k];
        const unsigned long len = tmpLabelLen[k];
        const uint8_t id = entry[0];
        if (const CK_RV s = selectContainerFile(hSession, DIR_PRIVATE, id, true))
            return logged("KAZTOKEN ObjectsInit 2 APDU select map file error ", s, OBJINIT_CARD_ERROR);
        // Reads the template still in the reply buffer, so it has to come before the certificate
        // is selected.
        const KeyKind kind = privateKeyKind();
        CK_RV a = 0;
        // For RSA the public key is added first, because fSignKT looks for it at the private key's
        // handle minus 1. A single RSA container with a certificate gets handles 1, 2 and 3. GOST
        // keys are added the other way round.
        if (kind == KeyKind::Rsa) {
            if (!(a = addRecord(CKO_PUBLIC_KEY, false, entry, len))) a = addRecord(CKO_PRIVATE_KEY, false, entry, len);
        } else if (kind == KeyKind::Gost) {
            if (!(a = addRecord(CKO_PRIVATE_KEY, true, entry, len))) a = addRecord(CKO_PUBLIC_KEY, true, entry, len);
        }
        if (a) return a;
        // A container without a certificate is normal, so a failed selection is logged and the
        // load goes on.
        if (const CK_RV c = selectContainerFile(hSession, DIR_CERT, id, true)) {
            VORT_PKCS11_DebugD("KAZTOKEN ObjectsInit APDU no certificate ", 1, c);
        } else if (const CK_RV c2 = addRecord(CKO_CERTIFICATE, false, entry, len)) {
            return c2;
        }
    }
    return logged("KAZTOKEN ObjectsInit CKR_OK", OBJINIT_OK);
}

CK_RV fGetPublicKeyKT(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    VORT_OBJECT *o = objectAt(hObject);
    if (!o || o->objClass != CKO_PUBLIC_KEY) return logged("KAZTOKEN GetPublicKey CKR_OK", 0);
    auto *a = static_cast<VORT_PUBKEY_ATTRS *>(o->pAttrs);
    const uint8_t id = o->id[0];
    if (a->keyType == CKK_RSA) {
        if (const CK_RV r = send(hSession, Apdu{0x00, 0x46, 0x81, id, 0x00}, 258))
            return logged("KAZTOKEN GetPublicKey APDU get RSA public key error ", r, 2);
        const std::span<const uint8_t> data = replyData();
        if (data.empty() || data.size() > MODULUS_MAX)
            return logged("KAZTOKEN GetPublicKey RSA modulus length error ", data.size(), 2);
        // The card gives the modulus least significant byte first.
        std::reverse_copy(data.begin(), data.end(), a->modulus);
        a->modulusBits = CK_ULONG(8 * data.size());
    } else if (a->keyType == CKK_VORT_GOST) {
        if (const CK_RV r = send(hSession, Apdu{0x00, 0x46, 0x81, id, 0x42}, 66))
            return logged("KAZTOKEN GetPublicKey APDU get GOST public key error ", r, 2);
        const std::span<const uint8_t> data = replyData();
        if (data.size() != GOST_VALUE_MAX)
            return logged("KAZTOKEN GetPublicKey GOST public key length error ", data.size(), 2);
        std::memcpy(a->value, data.data(), data.size());
        a->valueLen = CK_ULONG(data.size());
    }
    return logged("KAZTOKEN GetPublicKey CKR_OK", 0);
}

CK_RV fGetCertificateKT(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    VORT_OBJECT *o = objectAt(hObject);
    if (!o || o->objClass != CKO_CERTIFICATE) return logged("KAZTOKEN GetCertificate CKR_OK", 0);
    if (const CK_RV r = selectContainerFile(hSession, DIR_CERT, o->id[0], true))
        return logged("KAZTOKEN GetCertificate APDU no certificate ", r, 2);
    // Must follow the selection directly, as it takes the file size from that reply.
    if (TLVParser() != 0) return 2;
    static uint8_t body[VORT_CERT_MAX];
    unsigned long len = sizeof body;
    // Card errors and an oversized file both end as 2; the log texts tell them apart.
    if (readSelected(hSession, body, &len, CERT_READ) != 0) return 2;
    return VORT_ReadCertificate(TOKEN_TYPE_KT, body, len, static_cast<VORT_CERT_ATTRS *>(o->pAttrs));
}

CK_RV fCreateObjectKT(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phObject) {
    static VORT_CERT_IMPORT cert;
    if (const CK_RV r = VORT_ImportCertificate(TOKEN_TYPE_KT, hSession, pTemplate, ulCount, &cert)) return r;
    // The later of CKA_ID and a matching label names the container.
    const uint8_t id = uint8_t(cert.containerId);
    const unsigned long len = (unsigned long)cert.bodyLen;

    if (const CK_RV r = selectPath(hSession, {0x10, 0x00, 0x10, 0x00, 0x60, DIR_CERT}))
        return logged("KAZTOKEN CreateObject 1 APDU write certificate error ", r, CKR_FUNCTION_FAILED);
    // The old certificate is read before it goes, so that a failing write
    // can put it back.
    const CK_RV s = selectContainerFile(hSession, DIR_CERT, id, true);
    if (s != 0 && s != SW_FILE_NOT_FOUND)
        return logged("KAZTOKEN CreateObject 2 APDU write certificate error ", s, CKR_FUNCTION_FAILED);
    const bool existed = s == 0;
    static uint8_t old[VORT_CERT_MAX];
    unsigned long oldLen = 0;
    if (existed) {
        if (TLVParser() != 0) return CKR_FUNCTION_FAILED;
        oldLen = sizeof old;
        if (readSelected(hSession, old, &oldLen, CERT_KEEP_READ) != 0) return CKR_FUNCTION_FAILED;
    }
    const CK_RV del = send(hSession, Apdu{0x00, 0xE4, 0x00, 0x00, 0x02, 0x00, id}, 4);
    const bool oldGone = existed && del == 0;
    CK_RV failure = createFile(hSession, efTemplate(0x00, id, len));
    const bool created = failure == 0;
    if (failure) {
        VORT_PKCS11_DebugD("KAZTOKEN CreateObject 3 APDU write certificate error ", 1, failure);
    } else if ((failure = VORT_WriteBinaryKT(hSession, cert.body, 0, len))) {
        VORT_PKCS11_DebugD("KAZTOKEN CreateObject write binary error ", 1, failure);
    } else {
        return certificateStored(hSession, id, phObject);
    }
    if (oldGone || created) {
        if (const CK_RV r = putBackFile(hSession, {0x10, 0x00, 0x10, 0x00, 0x60, DIR_CERT}, 0x00, id, old, oldLen,
                                        existed))
            VORT_PKCS11_DebugD("KAZTOKEN CreateObject certificate not restored ", 1, r);
    }
    return CKR_FUNCTION_FAILED;
}

CK_RV fGenerateRandomKT(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                        CK_ULONG ulRandomLen) {
    if (ulRandomLen > RANDOM_MAX)
        return logged("KAZTOKEN GenerateRandom error too big len ", ulRandomLen, CKR_ARGUMENTS_BAD);
    // Le 00 would ask for 256 bytes: nothing asked, nothing sent.
    if (ulRandomLen == 0) return logged("KAZTOKEN GenerateRandom CKR_OK", CKR_OK);
    // For 256 the cast gives 0, and Le 00 asks for exactly 256 bytes, so the whole permitted range
    // fits the one byte.
    if (const CK_RV r = send(hSession, Apdu{0x00, 0x84, 0x00, 0x00, uint8_t(ulRandomLen)}, DWORD(ulRandomLen) + 2))
        return logged("KAZTOKEN GenerateRandom APDU error ", r, CKR_FUNCTION_FAILED);
    const std::span<const uint8_t> data = replyData();
    // The exact count is required before anything is copied, so on failure the caller's buffer
    // keeps its contents.
    if (data.size() != ulRandomLen)
        return logged("KAZTOKEN GenerateRandom short reply ", data.size(), CKR_FUNCTION_FAILED);
    std::memcpy(pRandomData, data.data(), data.size());
    return logged("KAZTOKEN GenerateRandom CKR_OK", CKR_OK);
}

CK_RV fGenerateKeyPairKT(VORT_TOKEN_FUNCS_PTR table, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                         CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                         CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    const CK_MECHANISM_TYPE type = pMechanism ? pMechanism->mechanism : CKM_VENDOR_DEFINED;
    if (type != CKM_VORT_GOST_KEY_PAIR_GEN && type != CKM_RSA_PKCS_KEY_PAIR_GEN)
        return logged("KAZTOKEN GenerateKeyPair CKR_MECHANISM_INVALID", CKR_MECHANISM_INVALID);
    if (const CK_RV r = VORT_CheckKeyPairSize(TOKEN_TYPE_KT, type, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                              pPrivateKeyTemplate, ulPrivateKeyAttributeCount))
        return r;
    const bool gost = type == CKM_VORT_GOST_KEY_PAIR_GEN;

    if (const CK_RV r = fObjectsInitKT(table, hSession))
        return logged("KAZTOKEN GenerateKeyPair Objects initialize error ", r, CKR_FUNCTION_FAILED);
    if (!mapFileSound) return logged("KAZTOKEN GenerateKeyPair map file breaks its limits", CKR_FUNCTION_FAILED);
    if (lastID >= ID_MAX) return logged("KAZTOKEN GenerateKeyPair Max ID has been reached", CKR_DEVICE_MEMORY);
    if (!mapHasRoom()) return logged("KAZTOKEN GenerateKeyPair map file is full", CKR_DEVICE_MEMORY);
    const uint8_t id = uint8_t(lastID + 1);

    uint8_t random[LABEL_BYTES];
    if (const CK_RV r = fGenerateRandomKT(table, hSession, random, sizeof random))
        return logged("KAZTOKEN GenerateKeyPair gen label error", r, CKR_FUNCTION_FAILED);
    static const char digits[] = "0123456789abcdef";
    char label[2 * LABEL_BYTES + 1] = {};
    for (size_t i = 0; i < LABEL_BYTES; ++i) {
        label[2 * i] = digits[random[i] >> 4];
        label[2 * i + 1] = digits[random[i] & 15];
    }
    uint8_t entry[NEW_ENTRY_LEN] = {id};
    std::memcpy(entry + 1, label, 2 * LABEL_BYTES);

    if (const CK_RV r = updateMapFile(hSession, 0, mapFile, mapFileLen, entry, sizeof entry))
        return logged("KAZTOKEN GenerateKeyPair Update map file error ", r, CKR_FUNCTION_FAILED);
    // The card files each key by its kind; the key files follow the map
    // rewrite directly. From here a failure takes the container away again.
    // A key file that exists already (6A 89: the ID is taken although the
    // map does not list it) ends the generation and stays as it is.
    const char *failed = nullptr;
    CK_RV r = createFile(hSession, keyTemplate(gost ? GOST_PRIVATE : RSA_PRIVATE, id));
    const bool privateMade = r == 0;
    bool publicMade = false;
    if (r) {
        failed = gost ? "KAZTOKEN GenerateKeyPair 1 APDU gen key pair gost error "
                      : "KAZTOKEN GenerateKeyPair 1 APDU gen key pair rsa error ";
    } else {
        r = createFile(hSession, keyTemplate(gost ? GOST_PUBLIC : RSA_PUBLIC, id));
        publicMade = r == 0;
        if (r) failed = gost ? nullptr : "KAZTOKEN GenerateKeyPair 2 APDU gen key pair rsa error ";
        else if ((r = send(hSession, Apdu{0x00, 0x46, 0x00, id}, 4)))
            failed = gost ? nullptr : "KAZTOKEN GenerateKeyPair 3 APDU gen key pair rsa error ";
    }
    if (r) {
        if (failed) VORT_PKCS11_DebugD(failed, 1, r);
        undoContainer(hSession, entry, sizeof entry, id, privateMade, publicMade);
        return CKR_FUNCTION_FAILED;
    }

    oiFlags |= 1;
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    const CK_RV reload = VORTObjectsInit(hSession, s ? s->tokenType : TOKEN_TYPE_KT);
    if (reload == OBJINIT_NO_MEMORY) return CKR_HOST_MEMORY;
    if (reload == OBJINIT_CARD_ERROR) return CKR_DEVICE_ERROR;
    for (CK_ULONG i = 0; VORTObj && i < ulObjCount; ++i) {
        const VORT_OBJECT &o = VORTObj[i];
        if (o.hObject == OBJECT_HANDLE_UNUSED || std::strncmp(o.label, label, sizeof o.label) != 0) continue;
        if (o.objClass == CKO_PUBLIC_KEY) *phPublicKey = o.hObject;
        if (o.objClass == CKO_PRIVATE_KEY) *phPrivateKey = o.hObject;
    }
    return logged("KAZTOKEN GenerateKeyPair CKR_OK", CKR_OK);
}

CK_RV fSignKT(VORT_TOKEN_FUNCS_PTR table, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
              CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    // The table may have been re-read since sign initialisation.
    const VORT_OBJECT *key = objectAt(hSignKeyKT);
    if (!key || key->objClass != CKO_PRIVATE_KEY)
        return logged("KAZTOKEN Sign key handle ", hSignKeyKT, CKR_KEY_HANDLE_INVALID);
    const uint8_t id = key->id[0];
    const bool t0 = onT0(hSession);
    static uint8_t signature[VORT_OUTPUT_SIZE];
    size_t n = 0;

    switch (pSignMechanismKT.mechanism) {
    case CKM_VORT_GOST_SIGN: {
        if (ulDataLen > SHORT_LC_MAX) return logged("KAZTOKEN Sign data too long ", ulDataLen, CKR_DATA_LEN_RANGE);
        if (CK_RV early; VORT_SignAnsweredBeforeCard(TOKEN_TYPE_KT, GOST_VALUE_MAX, pSignature, pulSignatureLen, &early))
            return early;
        if (const CK_RV r = send(hSession, Apdu{0x00, 0x22, 0x41, 0xB6, 0x06, 0x91, 0x01, 0x40, 0x84, 0x01, id}, 4))
            return signFailed("KAZTOKEN Sign APDU GOST select key error ", r);
        Apdu pso{0x00, 0x2A, 0x9E, 0x9A, uint8_t(ulDataLen)};
        pso.add(std::span<const uint8_t>(pData, ulDataLen));
        if (!t0) pso.add(0x40);
        if (const CK_RV r = send(hSession, pso, 66)) return signFailed("KAZTOKEN Sign APDU sign GOST error ", r);
        const std::span<const uint8_t> data = replyData();
        if (data.size() != GOST_VALUE_MAX)
            return logged("KAZTOKEN Sign GOST signature length error ", data.size(), CKR_FUNCTION_FAILED);
        n = data.size();
        std::copy(data.begin(), data.end(), signature);
        break;
    }
    case CKM_RSA_PKCS: {
        // The modulus size comes from the key's public key, the record before it.
        const CK_OBJECT_HANDLE hPub = hSignKeyKT - 1;
        const VORT_OBJECT *pub = objectAt(hPub);
        if (!pub || pub->objClass != CKO_PUBLIC_KEY || pub->id[0] != id ||
            static_cast<VORT_PUBKEY_ATTRS *>(pub->pAttrs)->keyType != CKK_RSA)
            return logged("KAZTOKEN Sign RSA public key not found", CKR_FUNCTION_FAILED);
        const auto *pubAttrs = static_cast<const VORT_PUBKEY_ATTRS *>(pub->pAttrs);
        // The signature is as long as the modulus: a length query or a short
        // buffer is answered from it, read first only when the buffer may fit.
        CK_ULONG known = pubAttrs->modulusBits / 8;
        if (VORT_SignNeedsKeySize(known, pSignature, pulSignatureLen)) {
            fGetPublicKeyKT(table, hSession, hPub);
            known = pubAttrs->modulusBits / 8;
        }
        if (known != 0 && known < RSA_PADDING_MIN + 1)
            return logged("KAZTOKEN Sign RSA modulus unknown", CKR_FUNCTION_FAILED);
        if (known != 0 && ulDataLen > known - RSA_PADDING_MIN)
            return logged("KAZTOKEN Sign data too long ", ulDataLen, CKR_DATA_LEN_RANGE);
        if (CK_RV early; VORT_SignAnsweredBeforeCard(TOKEN_TYPE_KT, known, pSignature, pulSignatureLen, &early))
            return early;
        if (const CK_RV r = send(hSession, Apdu{0x00, 0x22, 0x41, 0xB6, 0x06, 0x95, 0x01, 0x40, 0x84, 0x01, id}, 4))
            return signFailed("KAZTOKEN Sign APDU RSA select key error ", r);
        if (pubAttrs->modulusBits == 0) fGetPublicKeyKT(table, hSession, hPub);
        const CK_ULONG k = pubAttrs->modulusBits / 8;
        if (k < RSA_PADDING_MIN + 1) return logged("KAZTOKEN Sign RSA modulus unknown", CKR_FUNCTION_FAILED);
        if (ulDataLen > k - RSA_PADDING_MIN)
            return logged("KAZTOKEN Sign data too long ", ulDataLen, CKR_DATA_LEN_RANGE);

        // The block 00 01 FF..FF 00 data goes out reversed, in a chain of two.
        Apdu first{0x10, 0x2A, 0x9E, 0x9A, uint8_t(ulDataLen)};
        for (CK_ULONG i = ulDataLen; i > 0; --i) first.add(pData[i - 1]);
        if (const CK_RV r = send(hSession, first, DWORD(k) + 2))
            return signFailed("KAZTOKEN Sign 1 APDU sign RSA error ", r);
        Apdu second{0x00, 0x2A, 0x9E, 0x9A, uint8_t(k - ulDataLen), 0x00};
        second.fill(0xFF, k - ulDataLen - 3).add({0x01, 0x00});
        if (!t0) second.add(0x00);
        if (const CK_RV r = send(hSession, second, DWORD(k) + 2))
            return signFailed("KAZTOKEN Sign 2 APDU sign RSA error ", r);
        const std::span<const uint8_t> data = replyData();
        if (data.size() != k)
            return logged("KAZTOKEN Sign RSA signature length error ", data.size(), CKR_FUNCTION_FAILED);
        n = data.size();
        std::reverse_copy(data.begin(), data.end(), signature);
        break;
    }
    default:
        return logged("KAZTOKEN Sign Unknown mechanism", CKR_FUNCTION_FAILED);
    }
    return VORT_SignOutput(TOKEN_TYPE_KT, signature, CK_ULONG(n), pSignature, pulSignatureLen);
}

CK_RV fDestroyObjectKT(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    const VORT_OBJECT *o = objectAt(hObject);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    if (!mapFileSound) return logged("KAZTOKEN DestroyObject map file breaks its limits", CKR_FUNCTION_FAILED);
    uint8_t entry[MAPFILE_ENTRY_MAX];
    if (o->nameLen > sizeof entry - 1)
        return logged("KAZTOKEN DestroyObject update map file error ", 1, CKR_FUNCTION_FAILED);
    const uint8_t id = o->id[0];
    entry[0] = id;
    std::memcpy(entry + 1, o->name, o->nameLen);
    if (const CK_RV r = updateMapFile(hSession, 1, mapFile, mapFileLen, entry, o->nameLen + 1))
        return logged("KAZTOKEN DestroyObject update map file error ", r, CKR_FUNCTION_FAILED);

    struct Step {
        uint8_t dir;
        const char *selectFailed, *deleteFailed;
    };
    constexpr Step steps[] = {
        {DIR_PUBLIC, "KAZTOKEN DestroyObject 1 APDU error ", "KAZTOKEN DestroyObject 2 APDU error "},
        {DIR_PRIVATE, "KAZTOKEN DestroyObject 3 APDU error ", "KAZTOKEN DestroyObject 4 APDU error "},
        {DIR_CERT, "KAZTOKEN DestroyObject 5 APDU error ", "KAZTOKEN DestroyObject 6 APDU error "},
    };
    // Until a file has gone the container is whole: a failure puts its map
    // entry back. A key deleted cannot be put back; then the entry stays out.
    bool fileDeleted = false;
    for (const Step &step : steps) {
        const CK_RV s = selectContainerFile(hSession, step.dir, id);
        if (s == SW_FILE_NOT_FOUND && step.dir == DIR_CERT) break;  // no certificate
        const char *text = step.selectFailed;
        CK_RV r = s;
        if (!r && (r = send(hSession, Apdu{0x00, 0xE4, 0x00, 0x00}, 4))) text = step.deleteFailed;
        if (r) {
            VORT_PKCS11_DebugD(text, 1, r);
            if (!fileDeleted)
                if (const CK_RV back = restoreMap(hSession, 1, entry, o->nameLen + 1))
                    VORT_PKCS11_DebugD("KAZTOKEN DestroyObject map file not restored ", 1, back);
            return CKR_FUNCTION_FAILED;
        }
        fileDeleted = true;
    }
    return logged("KAZTOKEN DestroyObject CKR_OK", CKR_OK);
}

CK_RV fSetPinKT(VORT_TOKEN_FUNCS_PTR table, CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    if (!pNewPin || !VORT_NewPinLenInRange(TOKEN_TYPE_KT, ulNewLen))
        return logged("KAZTOKEN SetPin CKR_PIN_LEN_RANGE", CKR_PIN_LEN_RANGE);
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    const bool wasLoggedIn = s && s->loginState == LOGIN_STATE_LOGGED_IN;

    // The change is made only on a verified old PIN; a card that is logged
    // in already answers so and the change goes on.
    const CK_RV v = fLoginKT(table, hSession, CKU_USER + 1, pOldPin, ulOldLen);
    if (v != CKR_OK && v != CKR_USER_ALREADY_LOGGED_IN) return v;

    Apdu apdu{0x00, 0x24, 0x01, 0x02, uint8_t(ulNewLen + 6), 0x80, 0x02, 0x00, uint8_t(ulNewLen), 0xA5,
              uint8_t(ulNewLen)};
    apdu.add(std::span<const uint8_t>(pNewPin, ulNewLen));
    const CK_RV c = send(hSession, apdu, 2);
    VORT_WipeReply();
    CK_RV rv = CKR_OK;
    if (c == SW_WARNING_PIN) {
        rv = logged("KAZTOKEN SetPin CKR_PIN_INCORRECT", CKR_PIN_INCORRECT);
    } else if (c != 0) {
        VORT_PKCS11_Debug("KAZTOKEN Login CKR_GENERAL_ERROR");
        rv = logged("KAZTOKEN Login error: ", c, CKR_GENERAL_ERROR);
    }
    // The card stays logged in exactly when the session was.
    if (!wasLoggedIn) {
        if (const CK_RV l = fLogoutKT(table, hSession)) {
            VORT_PKCS11_DebugD("KAZTOKEN SetPin Logout error: ", 1, l);
            VORT_PKCS11_Debug("KAZTOKEN SetPin Continue");
        }
    }
    if (rv == CKR_OK) VORT_PKCS11_Debug("KAZTOKEN SetPin CKR_OK");
    return rv;
}
