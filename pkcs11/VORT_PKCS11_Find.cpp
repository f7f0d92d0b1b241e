// Object search: one search per session. An object is found when every
// attribute of the template agrees with the value the object serves for
// it; handles come out in table order, each at most once, and private
// objects only to the logged-in user.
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

// CKR_OK when the object agrees, CKR_CANCEL when it does not, or the card's
// failure to deliver a value the comparison needs.
constexpr CK_RV DISAGREES = CKR_CANCEL;

CK_RV agrees(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE &a) {
    if (a.ulValueLen > FIND_VALUE_MAX) return DISAGREES;
    VORT_ATTR_VALUE v{};
    switch (VORT_ObjectAttribute(hSession, hObject, a.type, &v)) {
        case VORT_ATTR_SERVED: break;
        case VORT_ATTR_UNREAD: return v.failure;
        default: return DISAGREES;
    }
    return v.len == a.ulValueLen && (v.len == 0 || std::memcmp(v.data, a.pValue, v.len) == 0) ? CKR_OK : DISAGREES;
}

// Attributes served from memory are compared first, so the card is read
// only for objects that agree on everything else.
CK_RV matches(const VORT_SESSION &s, CK_OBJECT_HANDLE position) {
    for (bool readsCard : {false, true})
        for (CK_ULONG i = 0; i < s.ulFindCount; ++i)
            if (VORT_AttributeReadsCard(s.pFindTemplate[i].type) == readsCard)
                if (const CK_RV rv = agrees(s.hSession, position, s.pFindTemplate[i])) return rv;
    return CKR_OK;
}

// The token's handles as the search begins, in table order: the search
// walks these, so objects that move in the table while it runs come out
// once. Never null on success.
CK_OBJECT_HANDLE *takeHandles(const VORT_SESSION &s, CK_ULONG *count) {
    const std::vector<VORT_HANDLE_ENTRY> &handles = VORT_Token(s.slotID).handles;
    auto *taken = static_cast<CK_OBJECT_HANDLE *>(std::calloc(handles.size() + 1, sizeof(CK_OBJECT_HANDLE)));
    if (!taken) return nullptr;
    for (size_t i = 0; i < handles.size(); ++i) taken[i] = handles[i].handle;
    *count = CK_ULONG(handles.size());
    return taken;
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
    CK_ULONG handleCount = 0;
    CK_OBJECT_HANDLE *handles = takeHandles(*s, &handleCount);
    if (!handles) {
        std::free(search);
        return answer("FindObjectsInit CKR_HOST_MEMORY", CKR_HOST_MEMORY);
    }
    s->pFindTemplate = search;
    s->ulFindCount = ulCount;
    s->pFindHandles = handles;
    s->ulFindHandles = handleCount;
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
    CK_RV failure = CKR_OK;
    for (; found < ulMaxObjectCount && s->ulFindPos < s->ulFindHandles; ++s->ulFindPos) {
        const CK_OBJECT_HANDLE h = s->pFindHandles[s->ulFindPos];
        // Skipped: objects that went since the search began, and private
        // ones while the user is not logged in.
        const CK_OBJECT_HANDLE position = VORT_ObjectPosition(*s, h);
        if (position == 0 || !VORT_ObjectVisible(*s, position)) continue;
        failure = matches(*s, position);
        s = VORT_SessionEntry(hSession);
        if (failure == DISAGREES) continue;
        // The card did not deliver a value to compare: the search stays at
        // this object, which the next call tries again.
        if (failure != CKR_OK) break;
        phObject[found++] = h;
    }
    // What was found before a failure is handed out; the failure comes with
    // the next call.
    if (failure != CKR_OK && failure != DISAGREES && found == 0) {
        VORT_PKCS11_DebugD("FindObjects error ", 1, failure);
        return failure;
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
    std::free(s.pFindHandles);
    s.pFindHandles = nullptr;
    s.ulFindHandles = 0;
    s.ulFindPos = 0;
    s.bFindActive = CK_FALSE;
}
