#include "VORT_PKCS11_Applet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "VORT_PKCS11_Wipe.h"
#include "pkcs11/VORT_PKCS11_Debug.h"

namespace applet {

namespace {

VORT_SESSION *session(CK_SESSION_HANDLE h) {
    return h == 0 ? nullptr : VORT_SessionEntry(h);
}

// Exchange results above a status word are PC/SC error codes.
bool isPcscError(CK_RV r) { return r > 0xFFFF; }

}  // namespace

void copyBytes(void *dst, const uint8_t *src, size_t n) {
    if (n) std::memcpy(dst, src, n);
}

// ------------------------------------------------------------ commands

// The data always starts at kHeader; the short form puts its five header
// bytes right before it, the extended form its seven.
Command::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) : head_{cla, ins, p1, p2} {}

Command::~Command() { VORT_Wipe(bytes_, kHeader + dataLen_); }

Command &Command::add(const uint8_t *p, size_t n) {
    // dataLen_ never exceeds the maximum, so the subtraction cannot wrap, as a sum with a huge n
    // could. The refusal sticks: later small pieces may still be appended, but transmit() will not
    // send the command.
    if (n > kMaxExtendedData - dataLen_) {
        overflow_ = true;
        return *this;
    }
    copyBytes(bytes_ + kHeader + dataLen_, p, n);
    dataLen_ += n;
    return *this;
}

// The short form starts at offset 2, which puts the length byte at offset 6, right before the
// data. Three data bytes go out as 7 - 2 + 3 = 8 bytes.
CK_RV Command::send(CK_SESSION_HANDLE hSession, DWORD capacity) {
    if (dataLen_ > kMaxLc) overflow_ = true;
    // Above 255 this cast drops the high bits, but overflow_ is set by then and the command is not
    // sent.
    bytes_[kHeader - 1] = uint8_t(dataLen_);
    return transmit(hSession, capacity, 2);
}

// Here the command starts at offset 0 and the length takes offsets 4 to 6. For 300 data bytes
// these are 00 01 2C, and 307 bytes go out.
CK_RV Command::sendExtended(CK_SESSION_HANDLE hSession, DWORD capacity) {
    bytes_[4] = 0x00;
    bytes_[5] = uint8_t(dataLen_ >> 8);
    bytes_[6] = uint8_t(dataLen_);
    return transmit(hSession, capacity, 0);
}

CK_RV Command::transmit(CK_SESSION_HANDLE hSession, DWORD capacity, size_t start) {
    if (overflow_) return CKR_GENERAL_ERROR;
    // The four header bytes are kept apart until now because their place depends on the form:
    // offsets 2 to 5 for short, 0 to 3 for extended.
    std::memcpy(bytes_ + start, head_, sizeof head_);
    // dwReplyLen works both ways: before the exchange it is the room for the reply, afterwards the
    // length received. With kCapacityKept the former length stays in force, and a value outside 2
    // to VORT_OUTPUT_SIZE is replaced by 2, room for the status word alone.
    if (capacity != kCapacityKept) dwReplyLen = capacity;
    else if (dwReplyLen < 2 || dwReplyLen > VORT_OUTPUT_SIZE) dwReplyLen = 2;
    return VORTSCProcessAPDUEx(hSession, bytes_ + start, DWORD(kHeader - start + dataLen_));
}

// The span points into pbyOutput and holds only until the next exchange. A length of 22 gives 20
// data bytes; a length below 2 or beyond the buffer gives an empty span, which keeps the
// subtraction from wrapping.
std::span<const uint8_t> replyData() {
    if (dwReplyLen < 2 || dwReplyLen > VORT_OUTPUT_SIZE) return {};
    return {pbyOutput, dwReplyLen - 2};
}

Name nameFromReply(NameEnd end) {
    Name n;
    auto d = replyData();
    // For the data 41 42 00 43 FirstZero gives length 2 and WholeReply gives 4. Without a zero
    // byte the search ends at the end of the data, so both agree.
    n.len = end == NameEnd::FirstZero ? size_t(std::find(d.begin(), d.end(), uint8_t(0)) - d.begin()) : d.size();
    // A name that is too long keeps its real length while its bytes stay zero, so callers must ask
    // fits() before using them.
    if (n.fits()) copyBytes(n.bytes, d.data(), n.len);
    return n;
}

// ------------------------------------------------------------ state

bool appletSelected(CK_SESSION_HANDLE hSession) {
    const VORT_SESSION *s = session(hSession);
    return s && VORT_Token(s->slotID).appletSelected;
}

void setAppletSelected(CK_SESSION_HANDLE hSession, CK_BBOOL selected) {
    if (VORT_SESSION *s = session(hSession)) VORT_Token(s->slotID).appletSelected = selected;
}

// Handles are table positions plus one. An entry without an attribute block is refused as well, so
// callers can rely on pAttrs being set.
VORT_OBJECT *record(CK_OBJECT_HANDLE h) {
    if (!VORTObj || h == 0 || h > ulObjCount || !VORTObj[h - 1].pAttrs) return nullptr;
    return &VORTObj[h - 1];
}

void log(const char *text) {
    if (text) VORT_PKCS11_Debug(text);
}

void logResult(const char *text, CK_RV r) {
    if (text) VORT_PKCS11_DebugD(text, 1, r);
}

// ------------------------------------------------------------ families

namespace {

struct TextRow {
    Text id;
    const char *texts[2];  // eToken 72K, JaCarta
};
// Family::text() uses the Text value as the row index, so a new Text needs its row at the same
// position. A null means that the family logs nothing there.
constexpr TextRow kTexts[] = {
    {Text::SelectError, {"EToken72K select applet APDU error", "JaCarta select applet APDU error"}},
    {Text::InitVarsError, {"EToken72K init vars APDU error", "JaCarta init vars APDU error"}},
    {Text::EnumerationSelectError, {nullptr, "JaCarta ObjectsInit select applet error "}},
    {Text::CountError,
     {"EToken72K ObjectsInit APDU get objects count error ", "JaCarta ObjectsInit APDU get objects count error "}},
    {Text::CountZero, {"EToken72K ObjectsInit objects count = 0", nullptr}},
    {Text::CountTooLarge,
     {"EToken72K ObjectsInit objects count above 256: ", "JaCarta ObjectsInit objects count above 256: "}},
    {Text::NameError,
     {"EToken72K ObjectsInit APDU get object name error ", "JaCarta ObjectsInit APDU get object name error "}},
    {Text::NameTooLong,
     {"EToken72K ObjectsInit container name too long, skipped: ",
      "JaCarta ObjectsInit container name too long, skipped: "}},
    {Text::ProbeError,
     {"EToken72K ObjectsInit APDU check object type error ", "JaCarta ObjectsInit APDU check object type error "}},
    {Text::ObjectsCount, {"EToken72K ObjectsInit Objects Count = ", "JaCarta ObjectsInit Objects Count = "}},
    {Text::ObjectsOk, {"EToken72K ObjectsInit CKR_OK", "JaCarta ObjectsInit CKR_OK"}},
    {Text::LoginOk, {"EToken72K Login CKR_OK", "JaCarta Login CKR_OK"}},
    {Text::LoginWrongPin, {"EToken72K Login CKR_PIN_INCORRECT ", "JaCarta Login CKR_PIN_INCORRECT "}},
    {Text::LoginLocked, {"EToken72K Login CKR_PIN_LOCKED ", "JaCarta Login CKR_PIN_LOCKED "}},
    {Text::LoginDeviceError, {"EToken72K Login CKR_DEVICE_ERROR ", "JaCarta Login CKR_DEVICE_ERROR "}},
    {Text::LoginFailed, {"EToken72K Login CKR_FUNCTION_FAILED ", "JaCarta Login CKR_FUNCTION_FAILED "}},
    {Text::LoginPinLen, {"EToken72K Login CKR_PIN_LEN_RANGE", "JaCarta Login CKR_PIN_LEN_RANGE"}},
    {Text::LogoutError, {"EToken72K Logout error", nullptr}},
    {Text::LogoutOk, {"EToken72K Logout CKR_OK", "JaCarta Logout CKR_OK"}},
    {Text::SetPinWrong, {"EToken72K SetPin CKR_PIN_INCORRECT ", nullptr}},
    {Text::SetPinFailed, {"EToken72K SetPin Login CKR_GENERAL_ERROR", nullptr}},
    {Text::SetPinFailedResult, {"EToken72K SetPin Login error: ", nullptr}},
    {Text::SetPinLen, {"EToken72K SetPin CKR_PIN_LEN_RANGE", "JaCarta SetPin CKR_PIN_LEN_RANGE"}},
    {Text::CreateNameError,
     {"EToken72K CreateObject APDU get object name error ", "JaCarta CreateObject APDU get object name error "}},
    {Text::CreateIncomplete, {"EToken72K CreateObject CKR_TEMPLATE_INCOMPLETE", "JaCarta CreateObject CKR_TEMPLATE_INCOMPLETE"}},
    {Text::CreateOk, {"EToken72K CreateObject CKR_OK", "JaCarta CreateObject CKR_OK"}},
    {Text::NotACertificate, {"EToken72K GetCertificate not a certificate: ", "JaCarta GetCertificate not a certificate: "}},
    {Text::KeyGenNotLoggedIn,
     {"EToken72K GenerateKeyPair CKR_USER_NOT_LOGGED_IN", "JaCarta GenerateKeyPair CKR_USER_NOT_LOGGED_IN"}},
    {Text::KeyGenFailed, {"EToken72K GenerateKeyPair CKR_FUNCTION_FAILED", "JaCarta GenerateKeyPair CKR_FUNCTION_FAILED"}},
    {Text::KeyGenOk, {"EToken72K GenerateKeyPair CKR_OK", "JaCarta GenerateKeyPair CKR_OK"}},
    {Text::SignKeyHandle, {"EToken72K Sign key handle ", "JaCarta Sign key handle "}},
    {Text::SignDataLen, {"EToken72K Sign CKR_DATA_LEN_RANGE", "JaCarta Sign CKR_DATA_LEN_RANGE"}},
    {Text::SignUnknownMechanism, {"EToken72K Sign Unknown mechanism", "JaCarta Sign Unknown mechanism"}},
    {Text::DestroyError, {"EToken72K DestroyObject APDU error ", "JaCarta DestroyObject APDU error "}},
    {Text::DestroyOk, {"EToken72K DestroyObject CKR_OK", "JaCarta DestroyObject CKR_OK"}},
};

// Compares each row's id with its position and the row count with Text::Count, so a swapped,
// missing or surplus row stops the build instead of logging the wrong text.
constexpr bool textsInOrder() {
    for (size_t i = 0; i < std::size(kTexts); ++i)
        if (kTexts[i].id != Text(i)) return false;
    return std::size(kTexts) == size_t(Text::Count);
}
static_assert(textsInOrder());

}  // namespace

// token type, text column, selection, enumeration needs it; P1 of verify
// PIN, change PIN, probe, delete; name capacity and end; RSA generation P1,
// GOST and RSA generation capacities; generation failure logs its result.
const Family kFamilyET72K{TOKEN_TYPE_ET72K, 0, fSelectAppletET72K, false, 0x20, 0x10, 0x44, 0x30, 258,
                          NameEnd::FirstZero, 0x26, 34, 4, false};
// The reply capacities include the two status bytes: 1026 leaves 1024 bytes for a name reply, 2050
// leaves 2048 for a generation reply.
const Family kFamilyJC{TOKEN_TYPE_JC, 1, fSelectAppletJC, true, 0x21, 0x20, 0x24, 0x23, 1026,
                       NameEnd::WholeReply, 0x23, 2050, 2050, true};

const char *Family::text(Text t) const { return kTexts[size_t(t)].texts[textColumn]; }
void Family::log(Text t) const { applet::log(text(t)); }
void Family::log(Text t, CK_ULONG number) const { logResult(text(t), number); }

// ------------------------------------------------------------ data

void pkcs1Block(const uint8_t *data, CK_ULONG len, uint8_t (&block)[kRsaBlock]) {
    block[0] = 0x00;
    block[1] = 0x01;
    // With 32 bytes of data the fill is 256 - 32 - 3 = 221 bytes, at offsets 2 to 222; the zero
    // follows at 223 and the data at 224 to 255. At the limit of 245 exactly 8 fill bytes remain.
    // Callers must check len first, since above 253 the fill length would wrap.
    std::memset(block + 2, 0xFF, kRsaBlock - len - 3);
    block[kRsaBlock - len - 1] = 0x00;
    copyBytes(block + kRsaBlock - len, data, len);
}

// ------------------------------------------------------------ selection, login

namespace {

// The PIN state a verification tells: the card gives no count of the tries left.
void notePinAnswer(CK_SESSION_HANDLE hSession, CK_RV r) {
    if (r == 0) VORT_NotePinState(hSession, 0);
    else if (r == kSwWrongPin) VORT_NotePinState(hSession, CKF_USER_PIN_COUNT_LOW);
    else if (r == kSwPinBlocked) VORT_NotePinState(hSession, CKF_USER_PIN_LOCKED);
}

}  // namespace

CK_RV selectApplet(const Family &f, CK_SESSION_HANDLE hSession, const uint8_t *aid, uint8_t aidLen) {
    CK_RV r = Command(0x00, 0xA4, 0x04, 0x00).add(aid, aidLen).send(hSession, 4);
    if (r == 0) {
        r = cmd(0x15, 0x20).send(hSession, 4);
        if (r) f.log(Text::InitVarsError, r);
    } else {
        f.log(Text::SelectError, r);
    }
    // The flag is written on failure too, so a failed attempt clears an earlier selection and the
    // next operation that needs the applet tries again.
    setAppletSelected(hSession, r == 0);
    return r;
}

CK_RV login(const Family &f, CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    if (ulPinLen > kMaxLc) {
        f.log(Text::LoginPinLen);
        return CKR_PIN_LEN_RANGE;
    }
    if (!appletSelected(hSession)) f.select(hSession);
    const CK_RV r = cmd(0x10, f.verifyP1).add(pPin, ulPinLen).send(hSession, kCapacityKept);
    VORT_WipeReply();
    notePinAnswer(hSession, r);
    if (r == 0) {
        f.log(Text::LoginOk);
        return CKR_OK;
    }
    // Only 90 00 logs the user in.
    struct Outcome {
        Text text;
        CK_RV rv;
    };
    const Outcome o = r == kSwWrongPin    ? Outcome{Text::LoginWrongPin, CKR_PIN_INCORRECT}
                      : r == kSwPinBlocked ? Outcome{Text::LoginLocked, CKR_PIN_LOCKED}
                      : isPcscError(r)     ? Outcome{Text::LoginDeviceError, CKR_DEVICE_ERROR}
                                           : Outcome{Text::LoginFailed, CKR_FUNCTION_FAILED};
    f.log(o.text, r);
    return o.rv;
}

// The command that also follows the SELECT ends the card's login.
CK_RV logout(const Family &f, CK_SESSION_HANDLE hSession) {
    const CK_RV r = cmd(0x15, 0x20).send(hSession, 4);
    if (r) {
        f.log(Text::LogoutError, r);
        return r;
    }
    // Clearing the flag makes the next login, PIN change or enumeration select the applet again.
    // After a failed command the flag keeps its value.
    setAppletSelected(hSession, 0);
    f.log(Text::LogoutOk);
    return CKR_OK;
}

CK_RV setPin(const Family &f, CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
             CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    // A PIN outside the stated range could never be given to a host that keeps to it.
    if (!VORT_NewPinLenInRange(f.tokenType, ulNewLen) || ulOldLen > kMaxLc - 2 || ulNewLen > kMaxLc - 2 - ulOldLen) {
        f.log(Text::SetPinLen);
        return CKR_PIN_LEN_RANGE;
    }
    // A new connection may reach a card powered down since its last one.
    if (!appletSelected(hSession)) f.select(hSession);
    Command c = cmd(0x10, f.changePinP1);
    c.add(uint8_t(ulOldLen)).add(uint8_t(ulNewLen)).add(pOldPin, ulOldLen).add(pNewPin, ulNewLen);
    const CK_RV r = c.send(hSession, 2);
    VORT_WipeReply();
    notePinAnswer(hSession, r);
    if (r == 0) return CKR_OK;
    if (r == kSwWrongPin) {
        f.log(Text::SetPinWrong, r);
        return CKR_PIN_INCORRECT;
    }
    f.log(Text::SetPinFailed);
    f.log(Text::SetPinFailedResult, r);
    return CKR_GENERAL_ERROR;
}

// ------------------------------------------------------------ enumeration

namespace {

// Copies bytewise, so T has to be plain data. Returns null when memory runs out; addRecord()
// checks that before it changes the key type.
template <class T>
T *copyOf(const T &templ) {
    T *p = static_cast<T *>(std::malloc(sizeof(T)));
    if (p) std::memcpy(p, &templ, sizeof(T));
    return p;
}

// A container can hold a GOST pair, a certificate and an RSA pair.
constexpr CK_ULONG kRecordsPerContainer = 5;
constexpr unsigned kMaxContainers = 256;  // the index travels as one byte

// Adds one record for the container at the end of the table; false when its
// attribute block cannot be allocated (the entry then stays unused).
bool addRecord(CK_ULONG tokenType, CK_ULONG capacity, CK_OBJECT_CLASS cls, bool gost, const Name &name,
               uint8_t index) {
    // A full table is not reported as an error; the record is just dropped. The probes add at most
    // five records per container, which is the room objectsInit() allocates.
    if (ulObjCount >= capacity) return true;
    void *attrs;
    if (cls == CKO_CERTIFICATE) {
        attrs = copyOf(certAttrTempl);
    } else if (cls == CKO_PUBLIC_KEY) {
        auto *a = copyOf(pubKeyAttrTempl);
        if (a && gost) a->keyType = CKK_VORT_GOST;
        attrs = a;
    } else {
        auto *a = copyOf(privKeyAttrTempl);
        if (a && gost) a->keyType = CKK_VORT_GOST;
        attrs = a;
    }
    // Leaving before the slot is touched keeps its unused mark and the count unchanged.
    if (!attrs) return false;
    VORT_OBJECT &o = VORTObj[ulObjCount];
    std::memset(&o, 0, sizeof o);
    // Position plus one, the inverse of the lookup in record().
    o.hObject = ulObjCount + 1;
    o.tokenType = tokenType;
    o.objClass = cls;
    o.bPrivate = cls == CKO_PRIVATE_KEY;
    static const char hex[] = "0123456789ABCDEF";
    // The label is the name in upper-case hex, so a byte 4A becomes the characters 4 and A. The
    // cleared entry supplies the terminating zero.
    for (size_t i = 0; i < name.len; ++i) {
        o.label[2 * i] = hex[name.bytes[i] >> 4];
        o.label[2 * i + 1] = hex[name.bytes[i] & 15];
    }
    std::memcpy(o.name, name.bytes, name.len);
    o.nameLen = name.len;
    o.bToken = CK_TRUE;
    o.bModifiable = CK_FALSE;
    // The index is the number under which the card lists the container; storeCertificate() sends
    // an ID byte in the same command to get the name back.
    o.id[0] = index;
    o.pAttrs = attrs;
    // Counted last, when the entry is complete.
    ++ulObjCount;
    return true;
}

// A full name of 20 bytes needs 40 hex characters, and the strict comparison keeps one more for
// the terminating zero.
static_assert(2 * kMaxNameLen < sizeof VORT_OBJECT::label && kMaxNameLen <= sizeof VORT_OBJECT::name);

// Probe codes, in the order the records of a container follow each other.
struct Probe {
    uint8_t code;
    CK_OBJECT_CLASS classes[2];
    size_t count;
    bool gost;
};
// The record counts add up to 1 + 1 + 1 + 2 = 5 and must agree with kRecordsPerContainer. Code 3
// yields two records from one answer, the public key before the private one.
constexpr Probe kProbes[] = {
    {0, {CKO_PRIVATE_KEY}, 1, true},
    {1, {CKO_PUBLIC_KEY}, 1, true},
    {2, {CKO_CERTIFICATE}, 1, false},
    {3, {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}, 2, false},
};

}  // namespace

CK_RV objectsInit(const Family &f, CK_SESSION_HANDLE hSession) {
    if (!appletSelected(hSession)) {
        const CK_RV r = f.select(hSession);
        // For a family that does not need the selection the enumeration goes on, and the count
        // command shows whether the card answers.
        if (r && f.enumerationNeedsSelection) {
            f.log(Text::EnumerationSelectError, r);
            return OBJINIT_CARD_ERROR;
        }
    }
    std::memset(pbyOutput, 0, 258);
    CK_RV r = cmd(0x12, 0x22).send(hSession, 4);
    // A successful status without two count bytes is turned into an error, so the count is never
    // read from bytes the card did not send.
    if (r == 0 && replyData().size() < 2) r = CKR_DEVICE_ERROR;
    if (r) {
        f.log(Text::CountError, r);
        return OBJINIT_CARD_ERROR;
    }
    unsigned count = unsigned(pbyOutput[0]) << 8 | pbyOutput[1];
    // The old table is dropped only once the count is known; the error returns above leave it in
    // place.
    VORT_FreeObjects();
    if (count == 0) {
        f.log(Text::CountZero);
        return OBJINIT_OK;
    }
    if (count > kMaxContainers) {
        // The index is sent as one byte, so 300 reported containers are cut to the first 256, with
        // indexes 0 to 255, and the enumeration continues.
        f.log(Text::CountTooLarge, count);
        count = kMaxContainers;
    }
    const CK_ULONG capacity = CK_ULONG(count) * kRecordsPerContainer;
    VORTObj = static_cast<VORT_OBJECT *>(std::calloc(capacity, sizeof(VORT_OBJECT)));
    if (!VORTObj) return OBJINIT_NO_MEMORY;
    // Entries that addRecord() never fills keep this mark.
    for (CK_ULONG i = 0; i < capacity; ++i) VORTObj[i].hObject = OBJECT_HANDLE_UNUSED;

    for (unsigned i = 0; i < count; ++i) {
        r = cmd(0x12, 0x21).add(0x00).add(uint8_t(i)).send(hSession, f.nameCapacity);
        // A failing name command ends the whole enumeration, though records added so far stay in
        // the table. A name that is too long costs only its own container.
        if (r) {
            f.log(Text::NameError, r);
            return OBJINIT_CARD_ERROR;
        }
        // The name is copied out here because the probes below overwrite the reply buffer.
        const Name name = nameFromReply(f.nameEnd);
        if (!name.fits()) {
            f.log(Text::NameTooLong, name.len);
            continue;
        }
        for (const Probe &p : kProbes) {
            Command c = cmd(0x12, f.probeP1);
            c.addName(name.bytes, name.len).add(0x00).add(p.code);
            r = c.send(hSession, 258);
            // These two status words are the normal answer for an object the container lacks, so
            // they are not logged. Any other failure is logged and skips only this probe's
            // records.
            if (r == kSwObjectAbsent || r == kSwContainerAbsent) continue;
            if (r) {
                f.log(Text::ProbeError, r);
                continue;
            }
            // Only a bare status word counts as a found object; a reply that carries data adds
            // nothing.
            if (dwReplyLen != 2) continue;
            for (size_t k = 0; k < p.count; ++k)
                if (!addRecord(f.tokenType, capacity, p.classes[k], p.gost, name, uint8_t(i)))
                    return OBJINIT_NO_MEMORY;
        }
    }
    f.log(Text::ObjectsCount, ulObjCount);
    f.log(Text::ObjectsOk);
    return OBJINIT_OK;
}

// ------------------------------------------------------------ objects

CK_RV destroyObject(const Family &f, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    const VORT_OBJECT *o = record(hObject);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    // The command carries the container's name and nothing about the object's class, so handles of
    // the same container send the same command. The table is not changed here, and the record
    // stays until the next rebuild.
    const CK_RV r = cmd(0x12, f.deleteP1).addName(*o).send(hSession, 2);
    if (r) {
        f.log(Text::DestroyError, r);
        return CKR_FUNCTION_FAILED;
    }
    f.log(Text::DestroyOk);
    return CKR_OK;
}

VORT_OBJECT *certificateRecord(const Family &f, CK_OBJECT_HANDLE hObject) {
    VORT_OBJECT *o = record(hObject);
    if (o && o->objClass == CKO_CERTIFICATE) return o;
    f.log(Text::NotACertificate, hObject);
    return nullptr;
}

CK_RV storeCertificate(const Family &f, CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                       CertificateWriter write, CK_OBJECT_HANDLE_PTR phObject) {
    std::unique_ptr<VORT_CERT_IMPORT> cert(new (std::nothrow) VORT_CERT_IMPORT);
    if (!cert) return CKR_HOST_MEMORY;
    CK_RV r = VORT_ImportCertificate(f.tokenType, hSession, pTemplate, ulCount, cert.get());
    if (r) return r;
    Name target;
    if (cert->labelObject >= 0 && CK_ULONG(cert->labelObject) < ulObjCount && VORTObj) {
        const VORT_OBJECT &o = VORTObj[cert->labelObject];
        target.len = std::min<size_t>(o.nameLen, kMaxNameLen);
        std::memcpy(target.bytes, o.name, target.len);
    } else if (cert->idByte < 0 || cert->idByte == 0xFF) {
        f.log(Text::CreateIncomplete);
        return CKR_TEMPLATE_INCOMPLETE;
    } else {
        r = cmd(0x12, 0x21).add(0x00).add(uint8_t(cert->idByte)).send(hSession, 2 + kMaxNameLen);
        if (r) {
            f.log(Text::CreateNameError, r);
            return CKR_FUNCTION_FAILED;
        }
        target = nameFromReply(f.nameEnd);
        if (!target.fits()) return CKR_FUNCTION_FAILED;
    }
    r = write(hSession, cert->body, size_t(std::max<int32_t>(cert->bodyLen, 0)), target);
    if (r) return r;
    // The new certificate's handle is its record in the table read again.
    oiFlags |= 1;
    const CK_RV reload = VORTObjectsInit(hSession, f.tokenType);
    if (reload == OBJINIT_NO_MEMORY) return CKR_HOST_MEMORY;
    if (reload == OBJINIT_CARD_ERROR) return CKR_DEVICE_ERROR;
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    for (CK_ULONG i = 0; VORTObj && i < ulObjCount && !found; ++i) {
        const VORT_OBJECT &o = VORTObj[i];
        if (o.hObject != OBJECT_HANDLE_UNUSED && o.objClass == CKO_CERTIFICATE && o.nameLen == target.len &&
            std::memcmp(o.name, target.bytes, target.len) == 0)
            found = o.hObject;
    }
    if (phObject) *phObject = found;
    f.log(Text::CreateOk);
    return CKR_OK;
}

// ------------------------------------------------------------ keys and signing

CK_RV generateKeyPair(const Family &f, CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type, const uint8_t *name,
                      uint8_t nameLen, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    CK_RV r;
    if (type == CKM_VORT_GOST_KEY_PAIR_GEN) {
        r = cmd(0x11, 0x20).add(0x01).add(0x00).add(nameLen).add(name, nameLen).send(hSession, f.gostKeyGenCapacity);
    } else {
        Command c = cmd(0x11, f.rsaKeyGenP1);
        c.add(0x08).add(0x00).add(0x08).add(0x00).add(nameLen).add(name, nameLen);
        r = c.send(hSession, f.rsaKeyGenCapacity);
    }
    if (r == kSwNotLoggedIn) {
        VORT_NoteLoginLost(hSession);
        f.log(Text::KeyGenNotLoggedIn);
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (r) {
        if (f.keyGenFailureLogsResult) f.log(Text::KeyGenFailed, r);
        else f.log(Text::KeyGenFailed);
        return CKR_FUNCTION_FAILED;
    }
    oiFlags |= 1;
    const VORT_SESSION *s = session(hSession);
    const CK_RV reload = VORTObjectsInit(hSession, s ? VORT_SlotTokenType(s->slotID) : TOKEN_TYPE_NONE);
    if (reload == OBJINIT_NO_MEMORY) return CKR_HOST_MEMORY;
    if (reload == OBJINIT_CARD_ERROR) return CKR_DEVICE_ERROR;
    for (CK_ULONG i = 0; VORTObj && i < ulObjCount; ++i) {
        const VORT_OBJECT &o = VORTObj[i];
        if (o.nameLen != nameLen || std::memcmp(o.name, name, nameLen) != 0) continue;
        if (o.objClass == CKO_PUBLIC_KEY && phPublicKey) *phPublicKey = o.hObject;
        if (o.objClass == CKO_PRIVATE_KEY && phPrivateKey) *phPrivateKey = o.hObject;
    }
    f.log(Text::KeyGenOk);
    return CKR_OK;
}

CK_RV sign(const Family &f, const SignPaths &paths, VORT_TOKEN_FUNCS_PTR table, CK_SESSION_HANDLE hSession,
           CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
           CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    const VORT_OBJECT *key = record(hKey);
    if (!key) {
        f.log(Text::SignKeyHandle, hKey);
        return CKR_KEY_HANDLE_INVALID;
    }
    SignPath path;
    bool fits;
    switch (mechanism) {
    case CKM_RSA_PKCS:
        path = paths.rsa;
        fits = ulDataLen <= kMaxRsaData;
        break;
    case CKM_VORT_GOST_SIGN:  // 00 n name data in one short command
        path = paths.gost;
        fits = key->nameLen <= kMaxLc - 2 && ulDataLen <= kMaxLc - 2 - key->nameLen;
        break;
    default:
        f.log(Text::SignUnknownMechanism);
        return CKR_FUNCTION_FAILED;
    }
    if (!fits) {
        f.log(Text::SignDataLen);
        return CKR_DATA_LEN_RANGE;
    }
    // The length is the key's, not the signature's: only a buffer that
    // takes the signature has the card sign.
    CK_ULONG n = kGostValue;
    const bool rsa = mechanism == CKM_RSA_PKCS;
    if (rsa) {
        if (const CK_RV r = paths.rsaLength(table, hSession, *key, false, &n)) return r;
        if (VORT_SignNeedsKeySize(n, pSignature, pulSignatureLen))
            if (const CK_RV r = paths.rsaLength(table, hSession, *key, true, &n)) return r;
    }
    CK_RV early;
    if (VORT_SignAnsweredBeforeCard(f.tokenType, n, pSignature, pulSignatureLen, &early)) return early;
    uint8_t sig[kRsaBlock] = {};
    size_t sigLen = 0;
    const CK_RV r = path(table, hSession, *key, pData, ulDataLen, sig, &sigLen);
    if (r) return r;
    return VORT_SignOutput(f.tokenType, sig, CK_ULONG(sigLen), pSignature, pulSignatureLen);
}

// The card's result goes only to the log; the caller of the signing path sees one code for every
// failure.
CK_RV signFailed(const Family &f, const char *text, CK_RV r, CK_OBJECT_HANDLE hKey) {
    logResult(text, r);
    f.log(Text::SignKeyHandle, hKey);
    return CKR_FUNCTION_FAILED;
}

}  // namespace applet

// The token-table entries both families take whole from here.
#define VORT_APPLET_OPS(S, FAMILY)                                                                        \
    CK_RV fLogin##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_USER_TYPE, CK_UTF8CHAR_PTR pPin,  \
                    CK_ULONG ulPinLen) {                                                                  \
        return applet::login(FAMILY, hSession, pPin, ulPinLen);                                           \
    }                                                                                                     \
    CK_RV fLogout##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession) {                                  \
        return applet::logout(FAMILY, hSession);                                                          \
    }                                                                                                     \
    CK_RV fObjectsInit##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession) {                             \
        return applet::objectsInit(FAMILY, hSession);                                                     \
    }                                                                                                     \
    CK_RV fDestroyObject##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) { \
        return applet::destroyObject(FAMILY, hSession, hObject);                                          \
    }                                                                                                     \
    CK_RV fSetPin##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin,           \
                     CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {                     \
        return applet::setPin(FAMILY, hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);                    \
    }
// The suffix is pasted onto each name, giving fLoginET72K and so on. The user type is ignored, so
// a login of any type sends the same verify command.
VORT_APPLET_OPS(ET72K, applet::kFamilyET72K)
VORT_APPLET_OPS(JC, applet::kFamilyJC)
