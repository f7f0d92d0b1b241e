// Slots and token recognition: four fixed family slots, filled from the
// first readers PC/SC lists by comparing each card's whole ATR with the
// stored ATRs of the families.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>

#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"

// Builds the slot table that the module works from and answers queries about slots, tokens and
// mechanisms. VORT_GetSlotList opens the PC/SC context when there is none and has
// VORT_UpdateSlotsStates rebuild everything. That works with two tables: rgReaderStates holds a
// record for each reader examined, VORTCardReaders one for each family, and recognised cards are
// copied from the first to the second. Both can point into the name list pmszReaders, so the three
// are replaced together. While rCount is 0, every slot number is refused.
VORT_READERSTATE *VORTCardReaders = nullptr;
VORT_READERSTATE *rgReaderStates = nullptr;
DWORD rgReaderCount = 0;
// Reader names as PC/SC returns them, one after another, each ending in a zero. The records hold
// pointers into this block, not copies.
char *pmszReaders = nullptr;
// Either 0, while no complete table exists, or VORT_NUM_SLOTS.
CK_ULONG rCount = 0;

namespace {

// Despite the names, these arrays are not masks: recognise compares length and every byte.
constexpr uint8_t atrMaskIDC[] = {0x3B, 0x77, 0x18, 0x00, 0x00, 0x4B, 0x41, 0x53, 0x41, 0x4B, 0x49, 0x44};
constexpr uint8_t atrMaskNewIDC[] = {0x3B, 0x39, 0x19, 0x00, 0x53, 0x4F, 0x4D, 0x41, 0x44, 0x53, 0x33, 0x30, 0x31};
constexpr uint8_t atrMaskJC[] = {0x3B, 0xDC, 0x18, 0xFF, 0x81, 0x91, 0xFE, 0x1F, 0xC3, 0x80, 0x73,
                                 0xC8, 0x21, 0x13, 0x66, 0x01, 0x06, 0x11, 0x59, 0x00, 0x01, 0x28};
constexpr uint8_t atrMaskKT[] = {0x3B, 0x88, 0x01, 0x4B, 0x41, 0x5A, 0x54, 0x4F, 0x4B, 0x45, 0x4E, 0x82};
constexpr uint8_t atrMaskKT2[] = {0x3B, 0x98, 0x96, 0x00, 0x4B, 0x41, 0x5A, 0x54, 0x4F, 0x4B, 0x45, 0x4E};
constexpr uint8_t atrMaskET72K[] = {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE,
                                    0x7D, 0x80, 0x73, 0xC8, 0x21, 0x10, 0xF4};

// The span refers to one of the arrays above and owns nothing; they are static, so it stays valid.
struct StoredAtr {
    std::span<const uint8_t> atr;
    uint8_t tokenType;
};

// In the order of recognition: the first whole match wins.
constexpr std::array<StoredAtr, 6> storedAtrs{{
    {atrMaskIDC, TOKEN_TYPE_IDC},
    {atrMaskNewIDC, TOKEN_TYPE_IDC},
    {atrMaskJC, TOKEN_TYPE_JC},
    {atrMaskKT, TOKEN_TYPE_KT},
    {atrMaskKT2, TOKEN_TYPE_KT},
    {atrMaskET72K, TOKEN_TYPE_ET72K},
}};

// Name of each family slot while no token of its family is seen.
constexpr std::array<const char *, VORT_NUM_SLOTS> slotNames{"Kz ID Card", "KAZTOKEN", "JaCarta",
                                                            "eToken 72k"};

// Slot of each token type (index = type).
constexpr std::array<int, 5> slotOfType{-1, 0, 3, 1, 2};

// Log text of each token type (index = type).
constexpr std::array<const char *, 5> typeNames{"Unknown Token", "KZIDCard", "EToken 72K", "KAZTOKEN",
                                                "JaCarta"};

uint8_t recognise(const uint8_t *atr, DWORD atrLen) {
    // The length is tested first, so the comparison reads no further than the card's ATR. A
    // 12-byte ATR, for instance, is compared with the three stored ones of 12 bytes and passes
    // over those of 13, 14 and 22.
    for (const StoredAtr &s : storedAtrs)
        if (atrLen == s.atr.size() && std::equal(s.atr.begin(), s.atr.end(), atr)) return s.tokenType;
    return TOKEN_TYPE_NONE;
}

// Zeroed reader-state records, each pointing to its own token record; both
// live in one block so one free releases them.
VORT_READERSTATE *allocStates(size_t count) {
    // The token records follow the last state record. With a count of 4, the block holds four
    // states and then four tokens, and states[3] points to tokens[3].
    auto *states = static_cast<VORT_READERSTATE *>(
        std::calloc(1, count * (sizeof(VORT_READERSTATE) + sizeof(VORT_TOKEN))));
    if (!states) return nullptr;
    auto *tokens = reinterpret_cast<VORT_TOKEN *>(states + count);
    for (size_t i = 0; i < count; ++i) states[i].pvUserData = &tokens[i];
    return states;
}

// Relies on pvUserData having been set by allocStates, so it fits records of both tables.
VORT_TOKEN *tokenOf(const VORT_READERSTATE &state) { return static_cast<VORT_TOKEN *>(state.pvUserData); }

void freeReaderStates() {
    std::free(rgReaderStates);
    rgReaderStates = nullptr;
    rgReaderCount = 0;
}

constexpr CK_RV SLOTS_SERVICE_LOST = 2;

// A family slot as it reads while no token of its family is seen.
void emptyFamilySlot(VORT_READERSTATE &slot, uint8_t index) {
    void *token = slot.pvUserData;
    std::memset(&slot, 0, sizeof slot);
    slot.pvUserData = token;
    slot.szReader = slotNames[index];
    tokenOf(slot)->slotID = index;
    tokenOf(slot)->tokenType = TOKEN_TYPE_NONE;
}

// The four family slots without tokens, when PC/SC cannot be asked.
void familySlotsOnly() {
    if (!VORTCardReaders) VORTCardReaders = allocStates(VORT_NUM_SLOTS);
    if (!VORTCardReaders) return;
    for (uint8_t i = 0; i < VORT_NUM_SLOTS; ++i) {
        emptyFamilySlot(VORTCardReaders[i], i);
        VORT_TokenSeen(i, TOKEN_TYPE_NONE, nullptr, 0, nullptr, 0);
    }
    rCount = VORT_NUM_SLOTS;
}

bool validSlot(CK_SLOT_ID slotID) {
    VORT_EnsureSlots();
    return VORTCardReaders && slotID < rCount;
}

// Slot test, token test, family load and driver call shared by token
// information and the mechanism list.
struct FamilyQueryTexts {
    const char *slotInvalid, *tokenNotPresent, *failed;
};

// The driver call comes in as a callable so that it runs after the slot and token tests and with
// the right family loaded. Any nonzero driver code becomes CKR_FUNCTION_FAILED.
template <class DriverCall>
CK_RV familyQuery(CK_SLOT_ID slotID, const FamilyQueryTexts &texts, DriverCall call) {
    if (!validSlot(slotID)) {
        VORT_PKCS11_Debug(texts.slotInvalid);
        return CKR_SLOT_ID_INVALID;
    }
    const uint8_t type = tokenOf(VORTCardReaders[slotID])->tokenType;
    if (type == TOKEN_TYPE_NONE) {
        VORT_PKCS11_Debug(texts.tokenNotPresent);
        return CKR_TOKEN_NOT_PRESENT;
    }
    if (stVORTTokens.tokenType != type) fVORTTokensInit(&stVORTTokens, type);
    if (call() != 0) {
        VORT_PKCS11_Debug(texts.failed);
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

// PKCS#11 text fields are filled up with blanks and carry no terminating zero. A text longer than
// the field is cut off at its size.
void blankPadded(CK_UTF8CHAR *field, size_t size, const char *text, size_t len) {
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, len));
}

// The eToken 72K shows its card's serial, read by the applet selection:
// through a session of the token that has not selected it yet, or the
// module's own connection when none is open.
void readCardSerial(CK_SLOT_ID slotID) {
    VORT_UseToken(slotID);
    CK_SESSION_HANDLE first = 0;
    VORT_ForEachOpenSession([&](const VORT_SESSION &s) {
        if (!first && s.slotID == slotID) first = s.hSession;
    });
    if (first) {
        // A selected applet read the serial already; selecting again would end the login.
        if (!VORT_Token(slotID).appletSelected) fSelectAppletET72K(first);
        return;
    }
    if (!VORT_OpenOwnConnection(slotID)) return;
    fSelectAppletET72K(0);
    VORT_CloseOwnConnection();
}

struct MechanismInfo {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;
};

constexpr std::array<MechanismInfo, 4> mechanismInfos{{
    // The tokens make 2048-bit RSA keys only (other sizes are refused).
    {CKM_RSA_PKCS_KEY_PAIR_GEN, {2048, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR}},
    {CKM_RSA_PKCS, {1024, 2048, CKF_HW | CKF_SIGN}},
    {CKM_VORT_GOST_KEY_PAIR_GEN, {256, 512, CKF_HW | CKF_GENERATE_KEY_PAIR}},
    {CKM_VORT_GOST_SIGN, {256, 512, CKF_HW | CKF_SIGN}},
}};

}  // namespace

CK_RV VORT_UpdateSlotsStates() {
    VORT_PKCS11_Debug("UpdateSlotsStates");
    VORT_PKCS11_Debug("UpdateSlotsStates 1");
    rCount = 0;

    std::free(VORTCardReaders);
    VORTCardReaders = allocStates(VORT_NUM_SLOTS);
    if (!VORTCardReaders) {
        VORT_PKCS11_Debug("malloc: not enough memory");
        return 1;
    }
    for (uint8_t i = 0; i < VORT_NUM_SLOTS; ++i) emptyFamilySlot(VORTCardReaders[i], i);

    DWORD namesLen = 0;
    const LONG listed = VORT_SCardListReaders(hSC, nullptr, nullptr, &namesLen);
    if (listed != SCARD_S_SUCCESS) {
        namesLen = 0;
        // No readers is an answer; a service or context gone is not.
        // The caller drops the context and lists again: the call's end must not drop the new one.
        if (VORT_ServiceLostResult(listed)) {
            VORT_PKCS11_DebugD("UpdateSlotsStates SCardListReaders error ", 1, CK_ULONG(listed));
            return SLOTS_SERVICE_LOST;
        }
    }
    VORT_PKCS11_Debug("UpdateSlotsStates 2");
    VORT_PKCS11_Debug("UpdateSlotsStates 3");

    // The reader states point into the names: they go first.
    freeReaderStates();
    std::free(pmszReaders);
    VORT_PKCS11_Debug("UpdateSlotsStates 4");
    // One byte more than PC/SC is told of, so the list always ends in a zero.
    const size_t bufferLen = size_t(namesLen) + 1;
    pmszReaders = bufferLen ? static_cast<char *>(std::calloc(bufferLen, 1)) : nullptr;
    if (!pmszReaders) {
        VORT_PKCS11_Debug("malloc: not enough memory");
        return 1;
    }
    pmszReaders[0] = 0;
    DWORD fetched = namesLen;
    VORT_SCardListReaders(hSC, nullptr, pmszReaders, &fetched);
    VORT_PKCS11_Debug("UpdateSlotsStates 5");

    const char *end = pmszReaders + namesLen;
    size_t names = 0;
    for (const char *p = pmszReaders; p < end && *p; p += std::strlen(p) + 1) ++names;
    VORT_PKCS11_Debug("UpdateSlotsStates 6");

    const size_t examined = std::min<size_t>(names, VORT_MAX_READERS);
    if (examined) {
        rgReaderStates = allocStates(examined);
        if (!rgReaderStates) {
            VORT_PKCS11_Debug("malloc: not enough memory");
            return 1;
        }
    }
    VORT_PKCS11_Debug("UpdateSlotsStates 7");

    const char *name = pmszReaders;
    for (size_t i = 0; i < examined; ++i, name += std::strlen(name) + 1) {
        rgReaderStates[i].szReader = name;
        rgReaderStates[i].dwCurrentState = rgReaderStates[i].dwEventState;
        rgReaderCount = DWORD(i + 1);
        if (rgReaderCount == VORT_MAX_READERS) {
            VORT_PKCS11_DebugD("UpdateSlotsStates Warning: too many readers. Count = ", 1, VORT_MAX_READERS);
            break;
        }
    }

    // Every record starts unaware, so the read reports the present state at once.
    if (rgReaderCount) {
        const LONG status = VORT_SCardGetStatusChange(hSC, 100, rgReaderStates, rgReaderCount);
        if (VORT_ServiceLostResult(status)) {
            VORT_PKCS11_DebugD("UpdateSlotsStates SCardGetStatusChange error ", 1, CK_ULONG(status));
            return SLOTS_SERVICE_LOST;
        }
    }
    VORT_PKCS11_Debug("UpdateSlotsStates 9");
    for (DWORD i = 0; i < rgReaderCount; ++i) rgReaderStates[i].dwCurrentState = rgReaderStates[i].dwEventState;
    VORT_PKCS11_Debug("UpdateSlotsStates 10");

    for (DWORD i = 0; i < rgReaderCount; ++i) {
        VORT_READERSTATE &reader = rgReaderStates[i];
        uint8_t type = TOKEN_TYPE_NONE;
        if (reader.dwEventState & SCARD_STATE_EMPTY) VORT_PKCS11_Debug("UpdateSlotsStates Slot is empty");
        if (reader.dwEventState & SCARD_STATE_PRESENT) type = recognise(reader.rgbAtr, reader.cbAtr);
        tokenOf(reader)->slotID = uint8_t(i);
        tokenOf(reader)->tokenType = type;
        VORT_PKCS11_Debug(typeNames[type]);
    }

    // The reader listed last overwrites an earlier one of the same family.
    for (DWORD i = 0; i < rgReaderCount; ++i) {
        const VORT_READERSTATE &reader = rgReaderStates[i];
        const uint8_t type = tokenOf(reader)->tokenType;
        if (type == TOKEN_TYPE_NONE) continue;
        VORT_READERSTATE &slot = VORTCardReaders[slotOfType[type]];
        slot.szReader = reader.szReader;
        slot.dwCurrentState = reader.dwCurrentState;
        slot.dwEventState = reader.dwEventState;
        slot.cbAtr = reader.cbAtr;
        std::memcpy(slot.rgbAtr, reader.rgbAtr, sizeof slot.rgbAtr);
        tokenOf(slot)->tokenType = type;
    }

    rCount = VORT_NUM_SLOTS;
    for (CK_SLOT_ID i = 0; i < VORT_NUM_SLOTS; ++i) {
        const VORT_READERSTATE &slot = VORTCardReaders[i];
        VORT_TokenSeen(i, tokenOf(slot)->tokenType, slot.szReader, slot.dwEventState, slot.rgbAtr, slot.cbAtr);
    }
    VORT_PKCS11_Debug("UpdateSlotstates CKR_OK");
    return 0;
}

CK_RV VORT_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    rCount = 0;
    CK_RV rv = 0;
    // A service that went away is found again with a new context, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!hSC) {
            SCARDCONTEXT context = 0;
            LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
            if (rc != SCARD_S_SUCCESS) {
                VORT_PKCS11_DebugD("Failed SCardEstablishContext: CKR_FUNCTION_FAILED", 1, CK_ULONG(rc));
                rv = SLOTS_SERVICE_LOST;
                break;
            }
            hSC = context;
        }
        rv = VORT_UpdateSlotsStates();
        if (rv != SLOTS_SERVICE_LOST) break;
        VORT_DropContext();
    }
    // Hosts load the module before any reader service runs: the family slots
    // without tokens, and the next query asks the service again.
    if (rv == SLOTS_SERVICE_LOST) {
        VORT_PKCS11_Debug("GetSlotList no PC/SC service: family slots without tokens");
        familySlotsOnly();
        if (!VORTCardReaders) return CKR_HOST_MEMORY;
        rv = 0;
    }
    if (rv != 0) {
        VORT_PKCS11_DebugD("UpdateSlotsStates return error: ", 1, rv);
        return CKR_DEVICE_ERROR;
    }
    if (!pulCount) return CKR_ARGUMENTS_BAD;

    std::array<CK_SLOT_ID, VORT_NUM_SLOTS> slots{};
    CK_ULONG n = 0;
    for (CK_ULONG i = 0; i < rCount; ++i)
        if (!tokenPresent || tokenOf(VORTCardReaders[i])->tokenType != TOKEN_TYPE_NONE)
            slots[n++] = tokenOf(VORTCardReaders[i])->slotID;

    if (pSlotList) {
        VORT_PKCS11_Debug("GetSlotList pSlotList is not null");
        if (*pulCount < n) {
            *pulCount = n;
            VORT_PKCS11_Debug("GetSlotList CKR_BUFFER_TOO_SMALL");
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy_n(slots.begin(), n, pSlotList);
    }
    *pulCount = n;
    VORT_PKCS11_DebugD("GetSlotList rCount=", 1, rCount);
    VORT_PKCS11_Debug("GetSlotList CKR_OK");
    return CKR_OK;
}

CK_RV VORT_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    VORT_PKCS11_DebugD("GetSlotInfo slotID=", 1, slotID);
    VORT_PKCS11_DebugD("GetSlotInfo slots Count=", 1, rCount);
    if (!pInfo) {
        VORT_PKCS11_Debug("GetSlotInfo CKR_ARGUMENTS_BAD");
        return CKR_ARGUMENTS_BAD;
    }
    if (!validSlot(slotID)) {
        VORT_PKCS11_Debug("GetSlotInfo CKR_SLOT_ID_INVALID ");
        return CKR_SLOT_ID_INVALID;
    }
    const VORT_READERSTATE &slot = VORTCardReaders[slotID];
    const char *name = slot.szReader ? slot.szReader : "";
    const size_t nameLen = std::strlen(name);

    VORT_PKCS11_Debug("GetSlotInfo - 1");
    blankPadded(pInfo->slotDescription, sizeof pInfo->slotDescription, name, nameLen);
    VORT_PKCS11_Debug("GetSlotInfo - 2");
    // The manufacturer is taken to be the first word of the name: "Kz ID Card" gives "Kz", while
    // "KAZTOKEN" has no blank and is used whole.
    const char *blank = std::strchr(name, ' ');
    blankPadded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, name,
                blank ? size_t(blank - name) : nameLen);
    VORT_PKCS11_Debug("GetSlotInfo - 3");
    pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    // Reflects the last refresh; the reader is not asked here.
    if (tokenOf(slot)->tokenType != TOKEN_TYPE_NONE) pInfo->flags |= CKF_TOKEN_PRESENT;
    VORT_PKCS11_Debug("GetSlotInfo - 4");
    pInfo->hardwareVersion = {1, 0};
    pInfo->firmwareVersion = {1, 0};
    VORT_PKCS11_Debug("GetSlotInfo CKR_OK");
    return CKR_OK;
}

CK_RV VORT_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    if (!pInfo) {
        VORT_PKCS11_Debug("GetTokenInfo CKR_ARGUMENTS_BAD");
        return CKR_ARGUMENTS_BAD;
    }
    static constexpr FamilyQueryTexts texts{"GetTokenInfo CKR_SLOT_ID_INVALID", "GetTokenInfo CKR_TOKEN_NOT_PRESENT",
                                            "GetTokenInfo CKR_FUNCTION_FAILED"};
    if (validSlot(slotID) && tokenOf(VORTCardReaders[slotID])->tokenType == TOKEN_TYPE_ET72K && tokenSNLen == 0)
        readCardSerial(slotID);
    CK_RV rv = familyQuery(slotID, texts, [&] { return stVORTTokens.fGetTokenInfo(&stVORTTokens, slotID, pInfo); });
    if (rv == CKR_OK) VORT_PKCS11_Debug("GetTokenInfo CKR_OK");
    return rv;
}

CK_RV VORT_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
    if (!pulCount) return CKR_ARGUMENTS_BAD;
    static constexpr FamilyQueryTexts texts{"GetMechanismList CKR_SLOT_ID_INVALID",
                                            "GetMechanismList CKR_TOKEN_NOT_PRESENT",
                                            "GetMechanismList CKR_FUNCTION_FAILED"};
    // Saved before the driver overwrites the count with the number of mechanisms it has.
    const CK_ULONG capacity = *pulCount;
    CK_RV rv = familyQuery(slotID, texts,
                           [&] { return stVORTTokens.fGetMechanismList(&stVORTTokens, pMechanismList, pulCount); });
    if (rv != CKR_OK) return rv;
    // The driver leaves a short list untouched; the caller must not read it.
    if (pMechanismList && capacity < *pulCount) {
        VORT_PKCS11_Debug("GetMechanismList CKR_BUFFER_TOO_SMALL");
        return CKR_BUFFER_TOO_SMALL;
    }
    VORT_PKCS11_Debug("GetMechanismList CKR_OK");
    return CKR_OK;
}

CK_RV VORT_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    if (!validSlot(slotID)) {
        VORT_PKCS11_Debug("GetMechanismInfo CKR_SLOT_ID_INVALID");
        return CKR_SLOT_ID_INVALID;
    }
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    // Only what the token's own list holds.
    const uint8_t tokenType = tokenOf(VORTCardReaders[slotID])->tokenType;
    if (tokenType == TOKEN_TYPE_NONE) {
        VORT_PKCS11_Debug("GetMechanismInfo CKR_TOKEN_NOT_PRESENT");
        return CKR_TOKEN_NOT_PRESENT;
    }
    if (stVORTTokens.tokenType != tokenType) fVORTTokensInit(&stVORTTokens, tokenType);
    std::array<CK_MECHANISM_TYPE, 8> offered{};
    CK_ULONG offeredCount = offered.size();
    if (stVORTTokens.fGetMechanismList(&stVORTTokens, offered.data(), &offeredCount) != 0 ||
        offeredCount > offered.size() ||
        std::find(offered.begin(), offered.begin() + offeredCount, type) == offered.begin() + offeredCount) {
        VORT_PKCS11_Debug("GetMechanismInfo CKR_MECHANISM_INVALID");
        return CKR_MECHANISM_INVALID;
    }
    for (const MechanismInfo &m : mechanismInfos) {
        if (m.type == type) {
            *pInfo = m.info;
            VORT_PKCS11_Debug("GetMechanismInfo CKR_OK");
            return CKR_OK;
        }
    }
    VORT_PKCS11_Debug("GetMechanismInfo CKR_MECHANISM_INVALID");
    return CKR_MECHANISM_INVALID;
}

void VORT_FreeSlots() {
    // The records go before the name list they point into. Resetting the pointers and counts makes
    // a second call harmless and lets a later refresh start afresh.
    freeReaderStates();
    std::free(VORTCardReaders);
    VORTCardReaders = nullptr;
    std::free(pmszReaders);
    pmszReaders = nullptr;
    rCount = 0;
}

// An invalid slot counts as one without a token, so callers need no separate range test.
uint8_t VORT_SlotTokenType(CK_SLOT_ID slotID) {
    return validSlot(slotID) ? tokenOf(VORTCardReaders[slotID])->tokenType : uint8_t(TOKEN_TYPE_NONE);
}

void VORT_EnsureSlots() {
    if (VORTCardReaders) return;
    CK_ULONG n = 0;
    VORT_GetSlotList(CK_FALSE, nullptr, &n);
    if (!VORTCardReaders) familySlotsOnly();
}

void VORT_DropContext() {
    VORT_PKCS11_Debug("PC/SC service lost: new context at the next slot list");
    const SCARDCONTEXT old = hSC;
    hSC = 0;  // nothing more is sent through the old service
    for (CK_SLOT_ID i = 0; i < VORT_NUM_SLOTS; ++i) VORT_TokenCardGone(i);
    if (old && SCardReleaseContext(old) != SCARD_S_SUCCESS) VORT_PKCS11_Debug("Failed SCardReleaseContext");
    VORT_FreeSlots();
}

void VORT_SlotEmptied(CK_SLOT_ID slotID) {
    if (VORTCardReaders && slotID < rCount) tokenOf(VORTCardReaders[slotID])->tokenType = TOKEN_TYPE_NONE;
}
