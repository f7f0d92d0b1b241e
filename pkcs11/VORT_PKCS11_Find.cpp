// Object search: one search per session. An object is found when every
// attribute of the template agrees with the value the object serves for
// it; handles come out in table order, each at most once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Attributes.h"
#include "VORT_PKCS11_Debug.h"

namespace {

// No object serves a longer value (the certificate body is the largest), so
// a longer template value matches nothing and is not copied.
constexpr CK_ULONG FIND_VALUE_MAX = sizeof(VORT_CERT_ATTRS::value);

CK_RV answer(const char *text, CK_RV rv) {
    VORT_PKCS11_Debug(text);
    return rv;
}

// The find template: a copy of the caller's attributes and their values in
// one block; a value longer than FIND_VALUE_MAX keeps its length and no
// bytes.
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
bool matches(const VORT_SESSION &s, CK_OBJECT_HANDLE position) {
    for (bool readsCard : {false, true})
        for (CK_ULONG i = 0; i < s.ulFindCount; ++i)
            if (VORT_AttributeReadsCard(s.pFindTemplate[i].type) == readsCard &&
                !agrees(s.hSession, position, s.pFindTemplate[i]))
                return false;
    return true;
}

}  // namespace

CK_RV VORT_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    VORT_SESSION *s = VORT_CallSession(hSession, "FindObjectsInit");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (s->bFindActive) return answer("FindObjectsInit CKR_OPERATION_ACTIVE", CKR_OPERATION_ACTIVE);
    VORT_PKCS11_DebugD("FindObjectsInit ulCount = ", 1, ulCount);
    if (!VORT_TemplateReadable(pTemplate, ulCount))
        return answer("FindObjectsInit CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    for (CK_ULONG i = 0; i < ulCount; ++i) VORT_PKCS11_DebugD("VORT_PKCS11: Obj.type = ", 1, pTemplate[i].type);
    CK_ATTRIBUTE *search = copyTemplate(pTemplate, ulCount);
    if (!search) return answer("FindObjectsInit CKR_HOST_MEMORY", CKR_HOST_MEMORY);

    VORT_LoadSessionFamily(*s);
    switch (VORTObjectsInit(hSession, s->tokenType)) {
        case OBJINIT_NO_MEMORY:
            std::free(search);
            return answer("FindObjectsInit CKR_HOST_MEMORY", CKR_HOST_MEMORY);
        case OBJINIT_CARD_ERROR:
            std::free(search);
            return answer("FindObjectsInit CKR_DEVICE_ERROR", CKR_DEVICE_ERROR);
        default: break;
    }
    s = VORT_SessionEntry(hSession);
    if (!s->bOpen) {  // its card went away during the enumeration
        std::free(search);
        return CKR_DEVICE_REMOVED;
    }
    s->pFindTemplate = search;
    s->ulFindCount = ulCount;
    s->ulFindPos = 0;
    s->bFindActive = CK_TRUE;
    return answer("FindObjectsInit CKR_OK", CKR_OK);
}

CK_RV VORT_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                       CK_ULONG_PTR pulObjectCount) {
    VORT_SESSION *s = VORT_CallSession(hSession, "FindObjects");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (!s->bFindActive) return answer("FindObjects CKR_OPERATION_NOT_INITIALIZED", CKR_OPERATION_NOT_INITIALIZED);
    if (!phObject || !pulObjectCount) return answer("FindObjects CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    if (const CK_RV rv = VORT_ObjectsInitRV(VORT_SessionObjects(hSession))) {
        VORT_PKCS11_DebugD("FindObjects error ", 1, rv);
        return rv;
    }
    CK_ULONG found = 0;
    for (; VORTObj && found < ulMaxObjectCount && s->ulFindPos < ulObjCount; ++s->ulFindPos) {
        const CK_OBJECT_HANDLE position = s->ulFindPos + 1;
        if (VORTObj[s->ulFindPos].hObject == OBJECT_HANDLE_UNUSED || !matches(*s, position)) continue;
        const CK_OBJECT_HANDLE h = VORT_HostHandle(s->slotID, position);
        if (h) phObject[found++] = h;
        s = VORT_SessionEntry(hSession);
    }
    *pulObjectCount = found;
    VORT_PKCS11_DebugD("FindObjects Found objects ", 1, found);
    return answer("FindObjects CKR_OK", CKR_OK);
}

CK_RV VORT_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    VORT_SESSION *s = VORT_CallSession(hSession, "FindObjectsFinal");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (!s->bFindActive)
        return answer("FindObjectsFinal CKR_OPERATION_NOT_INITIALIZED", CKR_OPERATION_NOT_INITIALIZED);
    VORT_EndSessionSearch(*s);
    return answer("FindObjectsFinal CKR_OK", CKR_OK);
}

void VORT_EndSessionSearch(VORT_SESSION &s) {
    std::free(s.pFindTemplate);
    s.pFindTemplate = nullptr;
    s.ulFindCount = 0;
    s.ulFindPos = 0;
    s.bFindActive = CK_FALSE;
}
