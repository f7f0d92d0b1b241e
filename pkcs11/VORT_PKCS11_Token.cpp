// Token records: the state of the token in each slot (its card, object
// table, handle map, login and applet selection), and the loading of one
// token's table into the globals the drivers work on.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"
#include "VORT_PKCS11_Lasting.h"

namespace {

// One record per slot, indexed by slot ID. For the loaded slot, the record's objects, objectCount
// and stale may lag behind: the live values are in VORTObj, ulObjCount and oiFlags until
// storeLoaded copies them back. The other fields are read and written here directly, whichever
// slot is loaded.
VORT_Lasting<std::array<VORT_TOKEN_RECORD, VORT_NUM_SLOTS>> tokenRecords;
std::array<VORT_TOKEN_RECORD, VORT_NUM_SLOTS> &tokens = *tokenRecords;

// Family of each slot (index = slot).
constexpr std::array<uint8_t, VORT_NUM_SLOTS> familyOfSlot{TOKEN_TYPE_IDC, TOKEN_TYPE_KT, TOKEN_TYPE_JC,
                                                           TOKEN_TYPE_ET72K};

// The slot whose table sits in VORTObj, ulObjCount and oiFlags; none at first.
constexpr CK_SLOT_ID NO_SLOT = ~CK_SLOT_ID(0);
CK_SLOT_ID loadedSlot = NO_SLOT;

// Puts the loaded table back into its record.
void storeLoaded() {
    if (loadedSlot == NO_SLOT) return;
    VORT_TOKEN_RECORD &t = tokens[loadedSlot];
    t.objects = VORTObj;
    t.objectCount = ulObjCount;
    // Bit 0 of oiFlags is the loaded table's stale mark; the other bits are not kept per slot.
    t.stale = (oiFlags & 1) != 0;
}

// Leaves the slot with an empty table marked stale, whichever side owned the rows.
void freeTable(VORT_TOKEN_RECORD &t, CK_SLOT_ID slotID) {
    // The record of the loaded slot may still hold the pointer it was loaded from, so that table
    // is released through the globals and never through t.objects, which could free it twice.
    if (slotID == loadedSlot) {
        VORT_FreeObjects();
        oiFlags |= 1;
    } else {
        for (CK_ULONG i = 0; t.objects && i < t.objectCount; ++i) std::free(t.objects[i].pAttrs);
        std::free(t.objects);
    }
    t.objects = nullptr;
    t.objectCount = 0;
    t.stale = true;
}

// The same object across two readings of the card: same class and name and
// ID, or, where the card numbers containers by position (the ID moves down
// when an earlier container goes), same class and name.
bool sameObject(const VORT_HANDLE_ENTRY &e, const VORT_OBJECT &o, bool byName) {
    const bool sameName = e.nameLen == o.nameLen && std::memcmp(e.name, o.name, sizeof e.name) == 0;
    if (e.objClass != o.objClass || !sameName) return false;
    // Objects without a name never match by name, or one nameless object could take the handle of
    // another of its class.
    return byName ? o.nameLen != 0 : std::memcmp(e.id, o.id, sizeof o.id) == 0;
}

}  // namespace

// An ID out of range yields the record of slot 0, so callers that must tell the two apart check
// the ID first.
VORT_TOKEN_RECORD &VORT_Token(CK_SLOT_ID slotID) { return tokens[slotID < VORT_NUM_SLOTS ? slotID : 0]; }

void VORT_UseToken(CK_SLOT_ID slotID) {
    if (slotID >= VORT_NUM_SLOTS) return;
    // Comes before the early return, so the family data is set right even when the slot's table is
    // already loaded.
    if (stVORTTokens.tokenType != familyOfSlot[slotID]) fVORTTokensInit(&stVORTTokens, familyOfSlot[slotID]);
    if (slotID == loadedSlot) return;
    // The outgoing table goes back to its record before the globals are overwritten; otherwise its
    // rows and any change to the count or stale mark would be lost.
    storeLoaded();
    if (loadedSlot == NO_SLOT) VORT_FreeObjects();  // a table no token owns
    VORT_TOKEN_RECORD &t = tokens[slotID];
    VORTObj = t.objects;
    ulObjCount = t.objectCount;
    oiFlags = t.stale ? 1 : 0;
    loadedSlot = slotID;
}

void VORT_TokenSeen(CK_SLOT_ID slotID, uint8_t tokenType, const char *reader, DWORD eventState,
                    const uint8_t *atr, DWORD atrLen) {
    if (slotID >= VORT_NUM_SLOTS) return;
    VORT_TOKEN_RECORD &t = tokens[slotID];
    // PC/SC keeps a count of card events in the upper 16 bits of the event state: 0x00050122 gives
    // 5. A card taken out and put back between two looks has the same reader and ATR but another
    // count, so it is treated as a new card.
    const DWORD events = eventState >> 16;
    const bool present = tokenType != TOKEN_TYPE_NONE;
    const bool same = present && t.tokenType == tokenType && reader && t.reader == reader &&
                      t.eventCount == events && t.atr.size() == atrLen &&
                      std::equal(t.atr.begin(), t.atr.end(), atr);
    if (same) return;
    // Must run before the new values are stored, because it clears these same fields.
    if (t.tokenType != TOKEN_TYPE_NONE) VORT_TokenCardGone(slotID);
    t.tokenType = tokenType;
    t.reader = present && reader ? reader : "";
    t.eventCount = present ? events : 0;
    t.atr.assign(atr, atr + (present ? atrLen : 0));
}

void VORT_TokenCardGone(CK_SLOT_ID slotID) {
    if (slotID >= VORT_NUM_SLOTS) return;
    VORT_TOKEN_RECORD &t = tokens[slotID];
    VORT_PKCS11_DebugD("Token gone, slot ", 1, slotID);
    VORT_CloseTokenSessions(slotID);
    freeTable(t, slotID);
    // The old card's handles name nothing now; the counter keeps them from
    // naming another object.
    t.handles.clear();
    t.positionOf.clear();
    t.loggedIn = false;
    t.appletSelected = false;
    t.pinFlags = 0;
    t.loginLostInCall = false;
    t.staleCertificates = 0;
    t.tokenType = TOKEN_TYPE_NONE;
    t.reader.clear();
    t.atr.clear();
    t.eventCount = 0;
    // Goes up with each card that leaves and is not reset here, so a generation remembered from
    // before no longer matches.
    ++t.cardGeneration;
    // Asks for the slot's fixed family, since t.tokenType has already been cleared above.
    if (familyOfSlot[slotID] == TOKEN_TYPE_ET72K) VORT_ForgetCardSerial();
}

// The card is still there, so sessions stay open and the handle map is kept; login and applet
// selection are dropped and the table is marked stale.
void VORT_TokenCardReset(CK_SLOT_ID slotID) {
    if (slotID >= VORT_NUM_SLOTS) return;
    VORT_TOKEN_RECORD &t = tokens[slotID];
    VORT_PKCS11_DebugD("Token reset, slot ", 1, slotID);
    VORT_SetTokenLogin(slotID, false, CKU_USER);
    t.appletSelected = false;
    // A mark set in the loaded slot's record would be overwritten by the next storeLoaded, so it
    // goes into oiFlags instead.
    if (slotID == loadedSlot)
        oiFlags |= 1;
    else
        t.stale = true;
}

// Login belongs to the token, not to one session, so the change is written to every open session
// on the slot.
void VORT_SetTokenLogin(CK_SLOT_ID slotID, bool loggedIn, CK_USER_TYPE userType) {
    if (slotID >= VORT_NUM_SLOTS) return;
    VORT_TOKEN_RECORD &t = tokens[slotID];
    t.loggedIn = loggedIn;
    t.userType = userType;
    VORT_ForEachOpenSession([&](VORT_SESSION &s) {
        if (s.slotID != slotID) return;
        s.loginState = loggedIn ? LOGIN_STATE_LOGGED_IN : LOGIN_STATE_LOGGED_OUT;
        s.userType = userType;
        s.state = VORT_SessionState(s, loggedIn);
    });
}

void VORT_NotePinState(CK_SESSION_HANDLE hSession, CK_FLAGS pinFlags) {
    // Replaces the earlier flags instead of adding to them, so a call without these three bits
    // clears old PIN warnings.
    if (const VORT_SESSION *s = VORT_SessionEntry(hSession); s && s->slotID < VORT_NUM_SLOTS)
        tokens[s->slotID].pinFlags = pinFlags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
}

// Only leaves a mark: loggedIn and the sessions keep their state here.
void VORT_NoteLoginLost(CK_SESSION_HANDLE hSession) {
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s || s->slotID >= VORT_NUM_SLOTS || !tokens[s->slotID].loggedIn) return;
    VORT_PKCS11_DebugD("Login gone on the card, slot ", 1, s->slotID);
    tokens[s->slotID].loginLostInCall = true;
}

CK_ULONG VORT_TokenSessionCount(CK_SLOT_ID slotID, bool rwOnly) {
    CK_ULONG n = 0;
    VORT_ForEachOpenSession([&](const VORT_SESSION &s) {
        if (s.slotID == slotID && (!rwOnly || (s.flags & CKF_RW_SESSION))) ++n;
    });
    return n;
}

CK_OBJECT_HANDLE VORT_HostHandle(CK_SLOT_ID slotID, CK_OBJECT_HANDLE position) {
    if (slotID >= VORT_NUM_SLOTS || position == 0) return 0;
    // The map is in table order.
    const std::vector<VORT_HANDLE_ENTRY> &handles = tokens[slotID].handles;
    // Finds the first entry not below the position, which may be a later one. With positions 1, 2
    // and 4, asking for 3 lands on 4, and the equality test turns that into 0.
    auto e = std::lower_bound(handles.begin(), handles.end(), position,
                              [](const VORT_HANDLE_ENTRY &a, CK_OBJECT_HANDLE p) { return a.position < p; });
    return e != handles.end() && e->position == position ? e->handle : 0;
}

CK_OBJECT_HANDLE VORT_TablePosition(CK_SLOT_ID slotID, CK_OBJECT_HANDLE handle) {
    if (slotID >= VORT_NUM_SLOTS || handle == 0) return 0;
    const auto &positionOf = tokens[slotID].positionOf;
    const auto e = positionOf.find(handle);
    return e == positionOf.end() ? 0 : e->second;
}

// Works on the globals, so the slot must be loaded first. Objects recognised from the previous map
// keep their handles, and the rest get new ones.
void VORT_MapTableHandles(CK_SLOT_ID slotID) {
    if (slotID >= VORT_NUM_SLOTS || slotID != loadedSlot) return;
    VORT_TOKEN_RECORD &t = tokens[slotID];
    const bool first = t.nextHandle == 0;
    // Only objects still there have entries: the counter keeps the numbers
    // of those that went out of use.
    std::vector<VORT_HANDLE_ENTRY> previous;
    previous.swap(t.handles);
    CK_OBJECT_HANDLE next = std::max<CK_OBJECT_HANDLE>(t.nextHandle, 1);
    std::vector<VORT_HANDLE_ENTRY> found;
    for (CK_ULONG i = 0; VORTObj && i < ulObjCount; ++i) {
        const VORT_OBJECT &o = VORTObj[i];
        if (o.hObject == OBJECT_HANDLE_UNUSED) continue;
        VORT_HANDLE_ENTRY entry{};
        entry.objClass = o.objClass;
        entry.nameLen = std::min<CK_ULONG>(o.nameLen, sizeof entry.name);
        std::memcpy(entry.name, o.name, sizeof entry.name);
        std::memcpy(entry.id, o.id, sizeof entry.id);
        // Positions count from 1, as 0 means no object; unused rows are skipped but still use up a
        // number.
        entry.position = i + 1;
        found.push_back(entry);
    }
    // Exact matches first, so a moved ID never takes another object's handle.
    for (bool byName : {false, true}) {
        for (VORT_HANDLE_ENTRY &entry : found) {
            if (entry.handle) continue;
            const VORT_OBJECT &o = VORTObj[entry.position - 1];
            auto kept = std::find_if(previous.begin(), previous.end(), [&](const VORT_HANDLE_ENTRY &e) {
                return e.position != 0 && sameObject(e, o, byName);
            });
            if (kept == previous.end()) continue;
            entry.handle = kept->handle;
            kept->position = 0;  // matched once
        }
    }
    for (VORT_HANDLE_ENTRY &entry : found)
        if (!entry.handle) entry.handle = first ? entry.position : next++;
    t.handles = std::move(found);
    t.positionOf.clear();
    for (const VORT_HANDLE_ENTRY &entry : t.handles) t.positionOf.emplace(entry.handle, entry.position);
    // Starts past every row, used or not: five rows with the third unused give handles 1, 2, 4 and
    // 5, and the next new object gets 6.
    if (first) next = std::max<CK_OBJECT_HANDLE>(ulObjCount + 1, next);
    t.nextHandle = next;
}

void VORT_FreeTokens() {
    // Hands the loaded table to its record, so the loop frees each slot's table once and the
    // globals can simply be cleared.
    storeLoaded();
    for (CK_SLOT_ID i = 0; i < VORT_NUM_SLOTS; ++i) {
        VORT_TOKEN_RECORD &t = tokens[i];
        for (CK_ULONG k = 0; t.objects && k < t.objectCount; ++k) std::free(t.objects[k].pAttrs);
        std::free(t.objects);
        // Also resets the handle counter and card generation, which a departing card leaves
        // standing.
        t = VORT_TOKEN_RECORD{};
        // Assigning empty values may keep the old buffers.
        std::string().swap(t.reader);
        std::vector<uint8_t>().swap(t.atr);
        std::vector<VORT_HANDLE_ENTRY>().swap(t.handles);
        std::unordered_map<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>().swap(t.positionOf);
    }
    VORTObj = nullptr;
    ulObjCount = 0;
    oiFlags = 1;
    loadedSlot = NO_SLOT;
    // Makes the next VORT_UseToken set up the family data again.
    stVORTTokens.tokenType = TOKEN_TYPE_NONE;
    VORT_ForgetCardSerial();
}
