// Shared header of the module: platform switch, PKCS#11 and PC/SC types,
// vendor codes, the module's records and the globals every unit shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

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
// windows.h names its CreateMutex function after the character set; in
// this module CreateMutex is the host's callback of CK_C_INITIALIZE_ARGS.
#undef CreateMutex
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
    // A copy of the token's login (the drivers read it from the session).
    uint8_t loginState;
    CK_ULONG ulDeviceError;
    CK_USER_TYPE userType;
    // Family of the token the session was opened on: its operations run
    // through that family's driver only.
    CK_ULONG tokenType;
    // This connection holds a PC/SC transaction for the running call.
    CK_BBOOL bInTransaction;
    // The module reset the card through another connection: the reset this
    // connection reports next is the module's own.
    CK_BBOOL bOwnResetPending;
    // The pending signature: mechanism and the host's key handle.
    CK_BBOOL bSignActive;
    CK_MECHANISM signMechanism;
    CK_OBJECT_HANDLE hSignKey;
    // The object search: a copy of the template, the token's handles when
    // it began (in table order) and the next of them to look at.
    CK_BBOOL bFindActive;
    CK_ATTRIBUTE *pFindTemplate;
    CK_ULONG ulFindCount;
    CK_OBJECT_HANDLE *pFindHandles;
    CK_ULONG ulFindHandles;
    CK_ULONG ulFindPos;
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

// One entry of a token's handle map: the host's handle of one object and
// what names that object across rebuilds of the table.
struct VORT_HANDLE_ENTRY {
    CK_OBJECT_HANDLE handle;
    CK_OBJECT_CLASS objClass;
    uint8_t name[50];
    CK_ULONG nameLen;
    uint8_t id[64];
    // Position handle in the driver's table (index + 1).
    CK_OBJECT_HANDLE position;
};

// What the module knows of the token in one slot while one card stays in
// its reader; the handle map and its counter last as long as the library.
struct VORT_TOKEN_RECORD {
    // The card as the last slot list saw it.
    uint8_t tokenType = TOKEN_TYPE_NONE;
    std::string reader;
    DWORD eventCount = 0;
    std::vector<uint8_t> atr;
    // Counts the cards seen in the slot: each change ends the token's state.
    CK_ULONG cardGeneration = 1;
    // The table the family's enumeration built (index + 1 is the driver's
    // handle), and whether it must be read again before use.
    VORT_OBJECT *objects = nullptr;
    CK_ULONG objectCount = 0;
    bool stale = true;
    // In table order; positionOf gives each handle's position directly.
    std::vector<VORT_HANDLE_ENTRY> handles;
    std::unordered_map<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> positionOf;
    // Next handle for an object the slot has not shown before; 0 until the
    // slot's first table, whose handles are its positions.
    CK_OBJECT_HANDLE nextHandle = 0;
    // The application's login on the token.
    bool loggedIn = false;
    CK_USER_TYPE userType = CKU_USER;
    // The applet is selected on the card (eToken 72K, JaCarta): kept while any
    // session of the token holds a connection, since pcscd powers the card
    // down only when none does.
    bool appletSelected = false;
    // A card command of the running call reported the card gone.
    bool removedInCall = false;
    // The user PIN as the card last reported it: CKF_USER_PIN_COUNT_LOW,
    // CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED.
    CK_FLAGS pinFlags = 0;
    // A card command of the running call found the PIN verification gone
    // while the application was logged in.
    bool loginLostInCall = false;
    // Identity card: key sets (bit 0 the first) whose certificate is left
    // out of the table, being the certificate of a key replaced on the card.
    uint8_t staleCertificates = 0;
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

// Sessions: the highest handle issued (the table itself is the sessions unit's).
extern CK_ULONG sessCount;

// Object table.
extern VORT_OBJECT *VORTObj;
extern CK_ULONG ulObjCount;
extern unsigned int oiFlags;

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
// Fills the slot table as a slot list would, when no call has filled it yet.
void VORT_EnsureSlots();
// The service or context is gone: every token and session with it; the
// next call that needs the slots makes a new context.
void VORT_DropContext();
// The slot's card went away during a call: the slot shows no token.
void VORT_SlotEmptied(CK_SLOT_ID slotID);
// Token type of a slot as the last slot-list query left it (0 when invalid).
uint8_t VORT_SlotTokenType(CK_SLOT_ID slotID);

// Token records (one per slot).
VORT_TOKEN_RECORD &VORT_Token(CK_SLOT_ID slotID);
// Makes the slot's token the loaded one: its family's operations in
// stVORTTokens and its object table in VORTObj, ulObjCount and oiFlags.
void VORT_UseToken(CK_SLOT_ID slotID);
// What a slot list found in the slot; a card other than the one before
// ends the token's state (sessions, table, login, selection).
void VORT_TokenSeen(CK_SLOT_ID slotID, uint8_t tokenType, const char *reader, DWORD eventState,
                    const uint8_t *atr, DWORD atrLen);
// The slot's card went away (removed, another card, the service lost).
void VORT_TokenCardGone(CK_SLOT_ID slotID);
// The card was reset by someone else: login and selection are gone, and
// the table is read again.
void VORT_TokenCardReset(CK_SLOT_ID slotID);
// Login of the application on the token, copied into its open sessions.
void VORT_SetTokenLogin(CK_SLOT_ID slotID, bool loggedIn, CK_USER_TYPE userType);
// What the card answered of the user PIN through the session (pin flags,
// 0 after a successful verification); kept by the token until the card goes.
void VORT_NotePinState(CK_SESSION_HANDLE hSession, CK_FLAGS pinFlags);
// The card answered through the session that the PIN verification is gone:
// when the application is logged in, the call ends its login.
void VORT_NoteLoginLost(CK_SESSION_HANDLE hSession);
// Open sessions of the module on the slot (all, or read/write ones).
CK_ULONG VORT_TokenSessionCount(CK_SLOT_ID slotID, bool rwOnly);
// The host's handle of a driver position handle of the slot's table, and
// back; 0 for none. Handles keep their object across rebuilds.
CK_OBJECT_HANDLE VORT_HostHandle(CK_SLOT_ID slotID, CK_OBJECT_HANDLE position);
CK_OBJECT_HANDLE VORT_TablePosition(CK_SLOT_ID slotID, CK_OBJECT_HANDLE handle);
// Matches a freshly enumerated table of the loaded token to its handle map.
void VORT_MapTableHandles(CK_SLOT_ID slotID);
// Frees every token's table and forgets every token (C_Finalize, fork).
void VORT_FreeTokens();
// Closes every open session of the slot (its card went away).
void VORT_CloseTokenSessions(CK_SLOT_ID slotID);
// Forgets the eToken 72K card serial (tokens/).
void VORT_ForgetCardSerial();
// The eToken 72K's applet selection, which reads the card serial (tokens/).
CK_RV fSelectAppletET72K(CK_SESSION_HANDLE hSession);
extern int tokenSNLen;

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
// The cards take no seed: CKR_RANDOM_SEED_NOT_SUPPORTED, or CKR_RANDOM_NO_RNG
// for a family without a generator.
CK_RV VORT_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen);
CK_RV VORT_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                  CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
// Closes every session (without card commands when the card is not
// reachable) and frees the session table.
void VORT_FreeSessions(bool cardReachable);
// A session's state under the token's login.
CK_STATE VORT_SessionState(const VORT_SESSION &s, bool loggedIn);
// The protocol a connection runs and the protocol record its commands use.
void VORT_SetProtocol(VORT_SESSION &s, DWORD protocol);
// The entry of a handle: an open session, or one closed during the running
// call (its entry is freed when the call ends); null for any other handle.
VORT_SESSION *VORT_SessionEntry(CK_SESSION_HANDLE hSession);
// Adds the entry of the next handle, zero-filled and not open yet; null
// once every handle has been issued. Throws std::bad_alloc.
VORT_SESSION *VORT_NewSessionEntry();
// Entries the table holds: the open sessions and those closed in this call.
CK_ULONG VORT_SessionEntryCount();
// Visits the open sessions in ascending handle order. The visit may close
// sessions (their entries stay until the call ends) but opens none.
void VORT_ForEachOpenSession(const std::function<void(VORT_SESSION &)> &visit);
// Frees the entries of the sessions closed during the call (its end).
void VORT_ReleaseClosedSessions();
// The module's own connection to the slot's card for one call (session
// entry 0, never a host handle), and its end.
bool VORT_OpenOwnConnection(CK_SLOT_ID slotID);
void VORT_CloseOwnConnection();
// The open session of a handle, or null with "<op> CKR_SESSION_HANDLE_INVALID" logged.
VORT_SESSION *VORT_CallSession(CK_SESSION_HANDLE hSession, const char *op);
// Ends the session's object search and frees its template.
void VORT_EndSessionSearch(VORT_SESSION &session);
// True while the session's slot holds a token, as the last slot-list query saw it.
bool VORT_SessionTokenPresent(const VORT_SESSION &session);
// Loads the driver of the session's family when another family is loaded.
void VORT_LoadSessionFamily(const VORT_SESSION &session);

// APDU exchange.
// Begins the running call's transaction on the session's connection now
// (recovering from a reset first); CKR_OK, CKR_DEVICE_REMOVED or CKR_DEVICE_ERROR.
CK_RV VORT_BeginCardCall(VORT_SESSION &session);
// True when a PC/SC result means the service or context is gone.
bool VORT_ServiceLostResult(LONG rc);
// Notes a failed context call; true when it means the service is gone.
bool VORT_NoteContextResult(LONG rc);
// The module resets the card through this session: the other connections'
// next reset report is its own.
void VORT_OwnReset(const VORT_SESSION &session);
// Ends the running call: its transactions, and what it found gone (the
// service, a card); a failed result of such a call is CKR_DEVICE_REMOVED.
CK_RV VORT_EndCall(CK_RV rv);
CK_RV VORTSCProcessAPDUEx(CK_SESSION_HANDLE hSession, const uint8_t *apdu, DWORD length);
// Commands sent to cards so far: a failed write that sent none changed nothing.
CK_ULONG VORT_CommandsSent();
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
// The driver's position handle of a host handle in the session's token,
// 0 when it names no object there.
CK_OBJECT_HANDLE VORT_ObjectPosition(const VORT_SESSION &s, CK_OBJECT_HANDLE hObject);
// True when the session may see the object at the position: a private
// object only while the application's user is logged in to the token.
bool VORT_ObjectVisible(const VORT_SESSION &s, CK_OBJECT_HANDLE position);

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
// Puts a session's pending signature into its family's sign context (tokens/).
void VORT_LoadSignContext(CK_ULONG tokenType, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE position);
