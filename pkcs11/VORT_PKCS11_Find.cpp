// Object search: one search for the whole module. An object is found when
// every attribute of the template agrees with the value the object serves
// for it; handles come out in table order, each at most once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Attributes.h"
#include "VORT_PKCS11_Debug.h"

CK_BBOOL bFindInit = 0;

namespace {

// No object serves a longer value (the certificate body is the largest), so
// a longer template value matches nothing and is not copied.
constexpr CK_ULONG FIND_VALUE_MAX = sizeof(VORT_CERT_ATTRS::value);

// The find template: a copy of the caller's attributes and their values in
// one block; a value longer than FIND_VALUE_MAX keeps its length and no
// bytes.
CK_ATTRIBUTE *pTempl = nullptr;
CK_ULONG ulTCount = 0;
// Next table position the search examines.
CK_ULONG ulFindPos = 0;

CK_RV answer(const char *text, CK_RV rv) {
    VORT_PKCS11_Debug(text);
    return rv;
}

CK_ATTRIBUTE *copyTemplate(const CK_ATTRIBUTE *t, CK_ULONG n) {
    if (n > SIZE_MAX / (sizeof(CK_ATTRIBUTE) + FIND_VALUE_MAX)) return nullptr;
    size_t size = n * sizeof(CK_ATTRIBUTE) + 1;
    for (CK_ULONG i = 0; i < n; ++i)
        if (t[i].ulValueLen <= FIND_VALUE_MAX) size += t[i].ulValueLen;
    auto *copy = static_cast<CK_ATTRIBUTE *>(std::calloc(1, size));
    if (!copy) return nullptr;
    auto *values = reinterpret_cast<uint8_t *>(copy + n);
    for (CK_ULONG i = 0; i < n; ++i) {
        copy[i].type = t[i].type;
        copy[i].ulValueLen = t[i].ulValueLen;
        if (t[i].ulValueLen > FIND_VALUE_MAX) continue;
        copy[i].pValue = values;
        if (t[i].ulValueLen) std::memcpy(values, t[i].pValue, t[i].ulValueLen);
        values += t[i].ulValueLen;
    }
    return copy;
}

bool agrees(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE &a) {
    if (a.ulValueLen > FIND_VALUE_MAX) return false;
    VORT_ATTR_VALUE v{};
    if (VORT_ObjectAttribute(hSession, hObject, a.type, &v) != VORT_ATTR_SERVED) return false;
    return v.len == a.ulValueLen && (v.len == 0 || std::memcmp(v.data, a.pValue, v.len) == 0);
}

// Attributes served from memory are compared first, so the card is read
// only for objects that agree on everything else.
bool matches(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    for (bool readsCard : {false, true})
        for (CK_ULONG i = 0; i < ulTCount; ++i)
            if (VORT_AttributeReadsCard(pTempl[i].type) == readsCard && !agrees(hSession, hObject, pTempl[i]))
                return false;
    return true;
}

// The session checks of the search, in the order each operation makes
// them: CKR_OK, or the first that fails (logged).
enum class Check { Handle, Closed, Slot, Token };

CK_RV checkSession(const char *op, CK_SESSION_HANDLE hSession, std::initializer_list<Check> order) {
    static const char *const texts[] = {" CKR_SESSION_HANDLE_INVALID", " CKR_SESSION_CLOSED",
                                        " CKR_SLOT_ID_INVALID", " CKR_TOKEN_NOT_PRESENT"};
    static const CK_RV codes[] = {CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED, CKR_SLOT_ID_INVALID,
                                  CKR_TOKEN_NOT_PRESENT};
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    for (Check c : order) {
        bool ok = false;
        switch (c) {
            case Check::Handle: ok = s != nullptr; break;
            case Check::Closed: ok = s && s->bOpen; break;
            case Check::Slot: ok = s && VORTCardReaders && s->slotID < rCount; break;
            case Check::Token: ok = s && VORT_SessionTokenPresent(*s); break;
        }
        if (!ok) {
            char text[64];
            std::snprintf(text, sizeof text, "%s%s", op, texts[int(c)]);
            VORT_PKCS11_Debug(text);
            return codes[int(c)];
        }
    }
    return CKR_OK;
}

}  // namespace

CK_RV VORT_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    if (const CK_RV rv = checkSession("FindObjectsInit", hSession,
                                      {Check::Handle, Check::Closed, Check::Slot, Check::Token}))
        return rv;
    VORT_PKCS11_DebugD("FindObjectsInit ulCount = ", 1, ulCount);
    if (!pTemplate && ulCount) return answer("FindObjectsInit CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        VORT_PKCS11_DebugD("VORT_PKCS11: Obj.type = ", 1, pTemplate[i].type);
        if (!pTemplate[i].pValue && pTemplate[i].ulValueLen)
            return answer("FindObjectsInit CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    }
    CK_ATTRIBUTE *search = copyTemplate(pTemplate, ulCount);
    if (!search) return answer("FindObjectsInit CKR_HOST_MEMORY", CKR_HOST_MEMORY);

    const VORT_SESSION &s = *VORT_SessionEntry(hSession);
    VORT_LoadSessionFamily(s);
    switch (VORTObjectsInit(hSession, s.tokenType)) {
        case OBJINIT_NO_MEMORY:
            std::free(search);
            return answer("FindObjectsInit CKR_HOST_MEMORY", CKR_HOST_MEMORY);
        case OBJINIT_CARD_ERROR:
            std::free(search);
            return answer("FindObjectsInit CKR_DEVICE_ERROR", CKR_DEVICE_ERROR);
        default: break;
    }
    // A new search replaces an active one.
    std::free(pTempl);
    pTempl = search;
    ulTCount = ulCount;
    ulFindPos = 0;
    bFindInit = CK_TRUE;
    return answer("FindObjectsInit CKR_OK", CKR_OK);
}

CK_RV VORT_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                       CK_ULONG_PTR pulObjectCount) {
    if (!bFindInit) return answer("FindObjects CKR_OPERATION_NOT_INITIALIZED", CKR_OPERATION_NOT_INITIALIZED);
    if (const CK_RV rv = checkSession("FindObjects", hSession,
                                      {Check::Handle, Check::Slot, Check::Token, Check::Closed}))
        return rv;
    if (!phObject || !pulObjectCount) return answer("FindObjects CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    if (const CK_RV rv = VORT_ObjectsInitRV(VORT_SessionObjects(hSession))) {
        VORT_PKCS11_DebugD("FindObjects error ", 1, rv);
        return rv;
    }
    CK_ULONG found = 0;
    for (; VORTObj && found < ulMaxObjectCount && ulFindPos < ulObjCount; ++ulFindPos) {
        const CK_OBJECT_HANDLE h = ulFindPos + 1;
        if (VORTObj[ulFindPos].hObject == OBJECT_HANDLE_UNUSED || !matches(hSession, h)) continue;
        phObject[found++] = h;
    }
    *pulObjectCount = found;
    VORT_PKCS11_DebugD("FindObjects Found objects ", 1, found);
    return answer("FindObjects CKR_OK", CKR_OK);
}

CK_RV VORT_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    if (!bFindInit)
        return answer("FindObjectsFinal CKR_OPERATION_NOT_INITIALIZED", CKR_OPERATION_NOT_INITIALIZED);
    if (const CK_RV rv = checkSession("FindObjectsFinal", hSession, {Check::Handle, Check::Closed})) return rv;
    VORT_EndSearch();
    return answer("FindObjectsFinal CKR_OK", CKR_OK);
}

void VORT_EndSearch() {
    std::free(pTempl);
    pTempl = nullptr;
    ulTCount = 0;
    ulFindPos = 0;
    bFindInit = CK_FALSE;
}
