// Shared header of the module: platform switch, PKCS#11 and PC/SC types,
// vendor codes, the module's records and the globals every unit shares.
#pragma once

#include <cstddef>
#include <cstdint>

// PKCS#11 types. The header packs to 1 byte and keeps the native 32-bit
// unsigned long on Windows, and uses natural alignment on Linux.
#ifdef _WIN32
// It declares the C_ entry points as DLL imports, for applications; this
// module defines them and exports through its .def file alone.
#pragma push_macro("dllimport")
#define dllimport unused
#include <p11-kit/pkcs11.h>
#pragma pop_macro("dllimport")
#else
#include <p11-kit/pkcs11.h>
#endif

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winscard.h>
typedef SCARD_READERSTATEA VORT_READERSTATE;
#define VORT_SCardListReaders SCardListReadersA
#define VORT_SCardGetStatusChange SCardGetStatusChangeA
#define VORT_SCardConnect SCardConnectA
// No character-set forms: the same name on both platforms.
#define VORT_SCardReconnect SCardReconnect
#else
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
typedef SCARD_READERSTATE VORT_READERSTATE;
#define VORT_SCardListReaders SCardListReaders
#define VORT_SCardGetStatusChange SCardGetStatusChange
#define VORT_SCardConnect SCardConnect
#define VORT_SCardReconnect SCardReconnect
#endif

// ---------------------------------------------------------------- codes

#define CKM_VORT_GOST_KEY_PAIR_GEN 0x84B5A001UL
#define CKM_VORT_GOST_SIGN 0x84B5A002UL
#define CKK_VORT_GOST 0x84B5A001UL
// Vendor certificate attribute, always served as true.
#define CKA_VORT_CERTIFICATE 0xCE534352UL

#define TOKEN_TYPE_NONE 0
#define TOKEN_TYPE_IDC 1
#define TOKEN_TYPE_ET72K 2
#define TOKEN_TYPE_KT 3
#define TOKEN_TYPE_JC 4

#define LOGIN_STATE_LOGGED_OUT 0
#define LOGIN_STATE_LOGGED_IN 1
#define LOGIN_STATE_INITIAL 2

#define OBJECT_HANDLE_UNUSED 0x4B5A0000UL

// Results of a driver enumeration (fObjectsInit).
#define OBJINIT_OK 0
#define OBJINIT_NO_MEMORY 1
#define OBJINIT_CARD_ERROR 2

#define VORT_NUM_SLOTS 4
#define VORT_MAX_READERS 5
#define VORT_OUTPUT_SIZE 2050
#define VORT_CHAIN_SIZE 512
#define VORT_FOUND_MAX 60

// ---------------------------------------------------------------- records

// Token record of a slot or reader state.
struct VORT_TOKEN {
    uint8_t slotID;
    uint8_t tokenType;
};

struct VORT_SESSION {
    CK_SESSION_HANDLE hSession;
    CK_BBOOL bOpen;
    CK_SLOT_ID slotID;
    CK_FLAGS flags;
    CK_VOID_PTR pApplication;
    CK_NOTIFY Notify;
    CK_STATE state;
    SCARDHANDLE hCard;
    DWORD dwActiveProtocol;
    const SCARD_IO_REQUEST *pioSendPci;
    uint8_t loginState;
    CK_ULONG ulDeviceError;
    CK_USER_TYPE userType;
    // Family of the token the session was opened on: its operations run
    // through that family's driver only.
    CK_ULONG tokenType;
    // Applet selected on this card connection (eToken 72K, JaCarta): a new connection
    // may reach a card that was powered down since, so it starts at 0.
    CK_BBOOL bAppletSelected;
};

struct VORT_OBJECT {
    CK_OBJECT_HANDLE hObject;
    CK_ULONG tokenType;
    CK_OBJECT_CLASS objClass;
    CK_BBOOL bPrivate;
    char label[50];
    uint8_t name[50];
    CK_ULONG nameLen;
    CK_BBOOL bToken;
    CK_BBOOL bModifiable;
    uint8_t id[64];
    void *pAttrs;
};

struct VORT_CERT_ATTRS {
    CK_CERTIFICATE_TYPE certType;
    uint8_t bPrepared;
    CK_BBOOL bTrusted;
    CK_DATE startDate;
    CK_DATE endDate;
    uint8_t value[4096];
    CK_ULONG valueLen;
    uint8_t issuer[1024];
    CK_ULONG issuerLen;
    uint8_t serialNumber[64];
    CK_ULONG serialNumberLen;
    uint8_t subject[1024];
    CK_ULONG subjectLen;
};

struct VORT_PUBKEY_ATTRS {
    CK_KEY_TYPE keyType;
    CK_DATE startDate;
    CK_DATE endDate;
    CK_BBOOL bDerive;
    CK_BBOOL bLocal;
    CK_BBOOL bEncrypt;
    CK_BBOOL bVerify;
    CK_BBOOL bWrap;
    uint8_t modulus[256];
    CK_ULONG modulusBits;
    uint8_t publicExponent[5];
    CK_ULONG publicExponentLen;
    uint8_t value[64];
    CK_ULONG valueLen;
};

struct VORT_PRIVKEY_ATTRS {
    CK_KEY_TYPE keyType;
    CK_DATE startDate;
    CK_DATE endDate;
    CK_BBOOL bDerive;
    CK_BBOOL bLocal;
    CK_BBOOL bSensitive;
    CK_BBOOL bDecrypt;
    CK_BBOOL bSign;
    CK_BBOOL bSignRecover;
    CK_BBOOL bUnwrap;
    CK_BBOOL bExtractable;
    CK_BBOOL bAlwaysSensitive;
    CK_BBOOL bNeverExtractable;
    CK_BBOOL bWrapWithTrusted;
    CK_BBOOL bAlwaysAuthenticate;
};

struct VORT_TOKEN_FUNCS;
typedef VORT_TOKEN_FUNCS *VORT_TOKEN_FUNCS_PTR;

// The token-type table: the loaded family and its fourteen operations.
struct VORT_TOKEN_FUNCS {
    CK_ULONG tokenType;
    CK_RV (*fGetTokenInfo)(VORT_TOKEN_FUNCS_PTR, CK_SLOT_ID, CK_TOKEN_INFO_PTR);
    CK_RV (*fGetMechanismList)(VORT_TOKEN_FUNCS_PTR, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR);
    CK_RV (*fLogin)(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG);
    CK_RV (*fLogout)(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE);
    CK_RV (*fObjectsInit)(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE);
    CK_RV (*fCreateObject)(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                           CK_OBJECT_HANDLE_PTR);
    CK_RV (*fGenerateKeyPair)(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_MECHANISM_PTR,
                              CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                              CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR);
    CK_RV (*fSignInit)(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
    CK_RV (*fSign)(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                   CK_ULONG_PTR);
    CK_RV (*fDestroyObject)(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
    CK_RV (*fGenerateRandom)(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
    CK_RV (*fGetPublicKey)(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
    CK_RV (*fGetCertificate)(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
    CK_RV (*fSetPin)(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG,
                     CK_UTF8CHAR_PTR, CK_ULONG);
};

typedef CK_RV (*CK_C_SetSCContext)(SCARDCONTEXT hContext);

// The function table handed out: the standard list and one more pointer,
// packed like the standard list so that the extra pointer follows it
// directly. The module's own records keep natural alignment.
#ifdef _WIN32
#pragma pack(push, vort, 1)
#endif
struct VORT_FUNCTION_LIST {
    CK_FUNCTION_LIST std;
    CK_C_SetSCContext C_SetSCContext;
};

#ifdef _WIN32
#pragma pack(pop, vort)
#endif

// ---------------------------------------------------------------- globals

// Library state (entry layer).
extern SCARDCONTEXT hSC;
extern char str_t[21];
extern VORT_FUNCTION_LIST functions;

// Slots (slot table, reader states, reader names).
extern VORT_READERSTATE *VORTCardReaders;
extern VORT_READERSTATE *rgReaderStates;
extern DWORD rgReaderCount;
extern char *pmszReaders;
extern CK_ULONG rCount;

// APDU exchange.
extern uint8_t pbyOutput[VORT_OUTPUT_SIZE];
extern DWORD dwReplyLen;
extern uint8_t ucTempBigOutput[VORT_CHAIN_SIZE];
extern CK_ULONG ulTempLen;

// Sessions.
extern VORT_SESSION *VORTSessions;
extern CK_ULONG sessCount;

// Object table.
extern VORT_OBJECT *VORTObj;
extern CK_ULONG ulObjCount;
extern unsigned int oiFlags;

// Search.
extern CK_BBOOL bFindInit;

// Signing.
extern uint8_t bSignOpInit;

// Token-type table and templates.
extern VORT_TOKEN_FUNCS stVORTTokens;
extern VORT_CERT_ATTRS certAttrTempl;
extern VORT_PUBKEY_ATTRS pubKeyAttrTempl;
extern VORT_PRIVKEY_ATTRS privKeyAttrTempl;

// ---------------------------------------------------------------- operations

// Slots and token recognition.
CK_RV VORT_UpdateSlotsStates();
CK_RV VORT_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
CK_RV VORT_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
CK_RV VORT_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
CK_RV VORT_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                            CK_ULONG_PTR pulCount);
CK_RV VORT_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                            CK_MECHANISM_INFO_PTR pInfo);
// Frees the slot table, reader states and reader names (C_Finalize).
void VORT_FreeSlots();
// Token type of a slot as the last slot-list query left it (0 when invalid).
uint8_t VORT_SlotTokenType(CK_SLOT_ID slotID);

// Sessions and login.
CK_RV VORT_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                       CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession);
CK_RV VORT_CloseSession(CK_SESSION_HANDLE hSession);
CK_RV VORT_CloseAllSessions(CK_SLOT_ID slotID);
CK_RV VORT_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                 CK_ULONG ulPinLen);
CK_RV VORT_Logout(CK_SESSION_HANDLE hSession);
CK_RV VORT_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
CK_RV VORT_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                          CK_ULONG ulRandomLen);
CK_RV VORT_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                  CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
// Frees the session table (C_Finalize).
void VORT_FreeSessions();
// The entry of a handle between 1 and sessCount (open or closed), or null.
VORT_SESSION *VORT_SessionEntry(CK_SESSION_HANDLE hSession);
// True while the session's slot holds a token, as the last slot-list query saw it.
bool VORT_SessionTokenPresent(const VORT_SESSION &session);
// Loads the driver of the session's family when another family is loaded.
void VORT_LoadSessionFamily(const VORT_SESSION &session);

// APDU exchange.
CK_RV VORTSCProcessAPDUEx(CK_SESSION_HANDLE hSession, const uint8_t *apdu, DWORD length);
LONG VORTSCSendCmd(SCARDHANDLE hCard, const uint8_t *apdu, DWORD length, uint8_t *reply,
                   DWORD *replyLen, const SCARD_IO_REQUEST *sendPci);
CK_ULONG VORTSCCheckAPDURetcode(const uint8_t *reply, DWORD replyLen);

// Object table.
CK_RV VORTObjectsInit(CK_SESSION_HANDLE hSession, CK_ULONG tokenType);
CK_RV VORT_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                        CK_OBJECT_HANDLE_PTR phObject);
CK_RV VORT_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
// Releases every attribute block and the table (enumerations, C_Finalize).
void VORT_FreeObjects();
// Readies an operation of a session: loads the session's family and re-reads
// an object table built from another slot's token. 0, or the enumeration's
// result (1 no memory, 2 card error, other family codes).
CK_RV VORT_SessionObjects(CK_SESSION_HANDLE hSession);
// True when a template of n attributes can be read: given when n is not 0,
// and every attribute with a length has a value.
bool VORT_TemplateReadable(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount);
// A failed re-reading as the callers report it: 1 CKR_HOST_MEMORY,
// 2 CKR_DEVICE_ERROR, anything else CKR_OK (the caller goes on).
CK_RV VORT_ObjectsInitRV(CK_RV objectsInitResult);
CK_RV VORT_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV VORT_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount);
CK_RV VORT_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                       CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
CK_RV VORT_FindObjectsFinal(CK_SESSION_HANDLE hSession);
// Ends an active search without session checks (C_Finalize).
void VORT_EndSearch();

// Signing and key-pair generation.
CK_RV VORT_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
CK_RV VORT_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
CK_RV VORT_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                           CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                           CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                           CK_OBJECT_HANDLE_PTR phPrivateKey);

// Token-type table fill (tokens/).
CK_RV fVORTTokensInit(VORT_TOKEN_FUNCS_PTR table, CK_ULONG tokenType);
