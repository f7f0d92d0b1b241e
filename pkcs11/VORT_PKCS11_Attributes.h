// What an object of the table answers for one attribute: shared by
// attribute retrieval and object search, so a search finds exactly the
// values C_GetAttributeValue serves.
#pragma once

#include "VORT_PKCS11.h"

enum VORT_ATTR_STATUS {
    VORT_ATTR_SERVED,    // value and length are set
    VORT_ATTR_NOT_HELD,  // the object's class (or key type) has no such attribute
    VORT_ATTR_UNKNOWN,   // no object has it
    VORT_ATTR_SENSITIVE, // held, but its value never leaves the card
    VORT_ATTR_UNREAD,    // the card did not deliver it: failure says why
};

struct VORT_ATTR_VALUE {
    const void *data;
    CK_ULONG len;
    CK_RV failure;
};

// Runs the attribute's lazy load through the loaded driver when the value
// has not been read from the card yet; a failed load leaves the value
// unread for the next query. hObject must lie within the table.
VORT_ATTR_STATUS VORT_ObjectAttribute(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_TYPE type, VORT_ATTR_VALUE *value);

// True when serving the attribute may read the card.
bool VORT_AttributeReadsCard(CK_ATTRIBUTE_TYPE type);
