// vort_p11_behaviour: the PKCS#11 session, login and return-code rules a
// host relies on, as a table run against one slot of the shipped module
// (loaded with dlopen, never linked, so it is the module a host gets).
//
//   vort_p11_behaviour --module SO --slot N --family F --pin PIN --cert DER [--only ROW]
//
// Every row starts from a fresh library state of its own: a row that leaves
// the module in a bad state cannot spoil the next. Each row prints
// "ok NAME" or "FAIL NAME: what answered what"; exit 0 when all pass, 1 when
// a row failed, 2 when the program could not run at all.

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace {

// Builds a table of cases and runs those that fit the family named on the command line, each
// against a new Row that holds the function list, the sessions and the token's objects. For each
// case main lets arrive bring the library to the asked state, runs the case's function on the Row,
// and ends with C_Finalize. A helper that gets a wrong answer throws Failed, which leaves the case
// and is printed by main. C_Finalize resets the library but not the card, so what a case writes to
// the token is still there for the cases after it.
constexpr CK_MECHANISM_TYPE kGostKeyPairGen = 0x84B5A001UL;
constexpr CK_MECHANISM_TYPE kGostSign = 0x84B5A002UL;
constexpr CK_KEY_TYPE kGostKey = 0x84B5A001UL;

// One bit per family, so that a case can state its families as a mask, which main tests with
// families & family. A run has exactly one bit set, and comparisons such as family == kIdc rely on
// that. Example: kWithRandom is 2 | 4 = 6, so a run for kEt72k gives 6 & 8 = 0 and the case is
// skipped.
enum Family : unsigned { kIdc = 1, kKazToken = 2, kJaCarta = 4, kEt72k = 8 };
constexpr unsigned kAll = kIdc | kKazToken | kJaCarta | kEt72k;
// Three cases hang on this set: the one that draws random bytes, the one that expects a refusal
// (kAll & ~kWithRandom = 15 & ~6 = 9, so kIdc and kEt72k), and the one that compares CKF_RNG with
// it. Moving a family in or out changes what all three expect.
constexpr unsigned kWithRandom = kKazToken | kJaCarta;
constexpr unsigned kWithGost = kKazToken | kJaCarta | kEt72k;
// Not a filter for the table: the deletion case reads it to decide which refusals it accepts. It
// holds the same families as kWithGost but is used independently of it.
constexpr unsigned kWithDeletion = kKazToken | kJaCarta | kEt72k;

// Searches a fixed table and falls back to hexadecimal, so a code that is not listed still shows
// in a failure text, 0x80000001 as "0x80000001". Verdicts compare the numeric codes, so a missing
// entry changes the wording of a message and no result.
std::string rvName(CK_RV rv) {
  static const struct { CK_RV rv; const char* name; } names[] = {
      {CKR_OK, "CKR_OK"},
      {CKR_CANCEL, "CKR_CANCEL"},
      {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
      {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
      {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
      {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
      {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
      {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
      {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
      {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
      {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
      {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
      {CKR_FUNCTION_NOT_PARALLEL, "CKR_FUNCTION_NOT_PARALLEL"},
      {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
      {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
      {CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE"},
      {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
      {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
      {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
      {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
      {CKR_RANDOM_NO_RNG, "CKR_RANDOM_NO_RNG"},
      {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
      {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
      {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
      {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
      {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
      {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
      {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
      {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
      {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
      {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
      {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
      {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
  };
  for (const auto& n : names)
    if (n.rv == rv) return n.name;
  // Large enough for a 64-bit code: "0x", 16 digits and the NUL make 19 characters.
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(rv));
  return buf;
}

// Mutex callbacks a host might hand in; real locks, in case the module uses them.
CK_RV createMutex(CK_VOID_PTR_PTR out) {
  *out = new std::mutex;
  return CKR_OK;
}
// Ends the ownership that createMutex passed out as a bare pointer. The cast has to name the type
// that was allocated there, because delete on a void pointer would not run the destructor.
CK_RV destroyMutex(CK_VOID_PTR m) {
  delete static_cast<std::mutex*>(m);
  return CKR_OK;
}
// std::mutex is not recursive: the caller must not lock the same one twice from one thread, and
// must unlock it from the thread that locked it.
CK_RV lockMutex(CK_VOID_PTR m) {
  static_cast<std::mutex*>(m)->lock();
  return CKR_OK;
}
CK_RV unlockMutex(CK_VOID_PTR m) {
  static_cast<std::mutex*>(m)->unlock();
  return CKR_OK;
}

// One token object as discover saw it. The cases use the handle later, in other sessions, before a
// login and after a logout, so they hold the module to handles that keep their meaning from
// C_Initialize to C_Finalize.
struct Key {
  CK_OBJECT_HANDLE handle;
  CK_OBJECT_CLASS cls;
  CK_KEY_TYPE type;  // CK_UNAVAILABLE_INFORMATION for certificates
  // First byte of CKA_ID, or 0xFF when the module reports an empty one. store copies the ID of the
  // RSA private key from here into the certificate it writes.
  unsigned char id;
};

// Thrown at the first wrong answer and caught in main, so the rest of that case does not run. It
// is not derived from std::exception, so a handler for that type would miss it. A case that has to
// restore the card first catches it, does so and throws it on, as the PIN flag case does.
struct Failed {
  std::string what;
};

// The world of one row: the module, the slot, the sessions of the row's
// starting state and the token's objects as a logged-in search found them.
class Row {
 public:
  // Makes no call to the module: the sessions stay 0 and the object list empty until arrive fills
  // them. The certificate is held by reference, so main's vector must outlive the Row, while the
  // PIN is copied.
  Row(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot, unsigned family, const std::string& pin,
      const std::vector<unsigned char>& cert)
      : f(f), slot(slot), family(family), pin(pin), cert(cert) {}

  CK_FUNCTION_LIST_PTR f;
  CK_SLOT_ID slot;
  unsigned family;
  std::string pin;
  const std::vector<unsigned char>& cert;
  // Both sessions are 0, which PKCS#11 keeps as the invalid handle, until arrive opens them for
  // Start::Public and Start::User. A case with an earlier start has to open its own.
  CK_SESSION_HANDLE s1 = 0;  // read/write
  CK_SESSION_HANDLE s2 = 0;  // read-only
  // Kept in the order in which the module's search returned them. The visibility case compares
  // whole vectors built from this list, so the order is part of what it checks.
  std::vector<Key> objects;

  // rv must be one of the codes, or the row fails with the call's label.
  CK_RV expect(const std::string& call, CK_RV rv, std::initializer_list<CK_RV> codes) {
    // The code found is handed back, so a caller that accepts several codes can still tell which
    // one it got.
    if (std::find(codes.begin(), codes.end(), rv) != codes.end()) return rv;
    std::string want;
    // Joins the accepted codes for the message, with no separator before the first: {CKR_OK,
    // CKR_RANDOM_NO_RNG} becomes "CKR_OK or CKR_RANDOM_NO_RNG".
    for (CK_RV c : codes) want += (want.empty() ? "" : " or ") + rvName(c);
    throw Failed{call + " answered " + rvName(rv) + ", expected " + want};
  }
  void ok(const std::string& call, CK_RV rv) { expect(call, rv, {CKR_OK}); }
  // Leaves by exception. [[noreturn]] tells the compiler that need cannot go on to *k with a null
  // pointer.
  [[noreturn]] void fail(const std::string& what) { throw Failed{what}; }
  // The text is put together by the caller before the condition is looked at, also when all is
  // well, so it may only use values that are valid in the good case too.
  void check(bool good, const std::string& what) {
    if (!good) fail(what);
  }

  // Asks for the number of slots with a null list and does not look at the number; the call counts
  // as the step a host takes first. Cases that start at Start::Initialized begin without it, and
  // two of them check that the module works all the same.
  void slotList() {
    CK_ULONG n = 0;
    ok("C_GetSlotList", f->C_GetSlotList(CK_TRUE, nullptr, &n));
  }

  // Hands back the bare code, unlike open and tokenInfo, because many cases expect a refusal. The
  // PIN sent is the user's for any user type, CKU_SO included.
  CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE user = CKU_USER) { return login(s, user, pin); }
  CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE user, const std::string& given) {
    return f->C_Login(s, user, utf8(given), given.size());
  }
  // A CKR_OK here has changed the PIN on the card, which outlasts the case, so a caller that tries
  // a new PIN must set the old one again.
  CK_RV setPin(CK_SESSION_HANDLE s, const std::string& oldPin, const std::string& newPin) {
    return f->C_SetPIN(s, utf8(oldPin), oldPin.size(), utf8(newPin), newPin.size());
  }
  // PKCS#11 declares its PIN arguments without const, though the calls only read them. The pointer
  // is valid as long as the string lives, and the length travels separately, so no terminating NUL
  // is counted.
  static CK_UTF8CHAR_PTR utf8(const std::string& text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
  }

  CK_TOKEN_INFO tokenInfo() {
    CK_TOKEN_INFO info{};
    ok("C_GetTokenInfo", f->C_GetTokenInfo(slot, &info));
    return info;
  }

  // The default flags open a read-only session, since CKF_RW_SESSION is absent; PKCS#11 demands
  // CKF_SERIAL_SESSION in any case. A session that the case does not close itself lasts until
  // main's C_Finalize.
  CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION) {
    CK_SESSION_HANDLE s = 0;
    ok("C_OpenSession", f->C_OpenSession(slot, flags, nullptr, nullptr, &s));
    return s;
  }

  CK_STATE state(CK_SESSION_HANDLE s, const char* name) {
    CK_SESSION_INFO info{};
    ok(std::string("C_GetSessionInfo(") + name + ")", f->C_GetSessionInfo(s, &info));
    return info.state;
  }
  // The state is a property of the token's login and of the session's own mode together: after one
  // user login s1 reports the read/write user state and s2 the read-only one.
  void expectState(CK_SESSION_HANDLE s, const char* name, CK_STATE want) {
    // Indexed by the CK_STATE value, 0 to 4 in the order of PKCS#11, so the entries cannot be
    // rearranged.
    static const char* names[] = {"CKS_RO_PUBLIC_SESSION", "CKS_RO_USER_FUNCTIONS", "CKS_RW_PUBLIC_SESSION",
                                  "CKS_RW_USER_FUNCTIONS", "CKS_RW_SO_FUNCTIONS"};
    CK_STATE got = state(s, name);
    // The module's answer may be anything, so it is tested against 5 before it is used as an
    // index. The expected state comes from the cases and has to be one of the five.
    if (got != want)
      fail(std::string("session ") + name + " reports " + (got < 5 ? names[got] : std::to_string(got)) +
           ", expected " + names[want]);
  }

  // Takes the first match in search order. CK_UNAVAILABLE_INFORMATION as the type matches any
  // type, which is how certificates are asked for. The result points into objects and is good as
  // long as nothing is added there; only discover adds, before the case runs.
  const Key* find(CK_OBJECT_CLASS cls, CK_KEY_TYPE type) const {
    for (const auto& o : objects)
      if (o.cls == cls && (type == CK_UNAVAILABLE_INFORMATION || o.type == type)) return &o;
    return nullptr;
  }
  // A token that lacks what a case needs fails that case with a "setup:" text, which sets it apart
  // from a wrong answer by the module.
  const Key& need(CK_OBJECT_CLASS cls, CK_KEY_TYPE type, const char* what) {
    const Key* k = find(cls, type);
    if (!k) fail(std::string("setup: the token holds no ") + what);
    return *k;
  }
  const Key& rsaPrivate() { return need(CKO_PRIVATE_KEY, CKK_RSA, "RSA private key"); }

  // C_SignInit, then C_Sign with a length query and the buffer: the first
  // call that does not answer CKR_OK.
  CK_RV sign(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_ULONG dataLen = 32, CK_ULONG* sigLen = nullptr) {
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = f->C_SignInit(s, &mech, key);
    if (rv != CKR_OK) return rv;
    // 1024 bytes hold an RSA signature of up to 8192 bits. The default of 32 data bytes is well
    // within what CKM_RSA_PKCS takes with a 2048-bit key.
    std::vector<unsigned char> data(dataLen, 0x5A), sig(1024);
    CK_ULONG len = 0;
    // With a null buffer C_Sign only tells the length and must leave the operation active; the
    // next call counts on that, as there is no second C_SignInit.
    rv = f->C_Sign(s, data.data(), data.size(), nullptr, &len);
    if (rv != CKR_OK) return rv;
    // The length comes from the module and goes back to it as the size of sig. A value above 1024
    // would promise room that is not there, so the case ends before the second call.
    if (len == 0 || len > sig.size()) fail("C_Sign length query gave " + std::to_string(len));
    rv = f->C_Sign(s, data.data(), data.size(), sig.data(), &len);
    // Written whatever the second call answered, so it means something only together with CKR_OK.
    if (sigLen) *sigLen = len;
    return rv;
  }

  // Every object of the token with its class, key type and ID, as a
  // logged-in session sees them; the login ends with that session.
  void discover() {
    // A read-only session is enough for searching and reading, but the login is needed: without it
    // the module is expected to hide the private keys.
    CK_SESSION_HANDLE s = open();
    ok("setup: C_Login", login(s));
    ok("setup: C_FindObjectsInit", f->C_FindObjectsInit(s, nullptr, 0));
    // One C_FindObjects call has to bring everything, so the record is limited to 64 objects.
    CK_OBJECT_HANDLE found[64];
    CK_ULONG n = 0;
    ok("setup: C_FindObjects", f->C_FindObjects(s, found, 64, &n));
    f->C_FindObjectsFinal(s);
    for (CK_ULONG i = 0; i < n; ++i) {
      // The starting values are the ones that remain when an attribute does not apply: no key type
      // for a certificate, and 0xFF for an empty ID.
      Key k{found[i], 0, CK_UNAVAILABLE_INFORMATION, 0xFF};
      unsigned char id[64] = {};
      CK_ATTRIBUTE a[] = {{CKA_CLASS, &k.cls, sizeof k.cls}, {CKA_ID, id, sizeof id}};
      ok("setup: C_GetAttributeValue(CKA_CLASS, CKA_ID)", f->C_GetAttributeValue(s, k.handle, a, 2));
      if (a[1].ulValueLen >= 1 && a[1].ulValueLen <= sizeof id) k.id = id[0];
      // The key type is asked for in a call of its own because a certificate has no CKA_KEY_TYPE.
      // One attribute that an object lacks makes the whole C_GetAttributeValue answer an error.
      if (k.cls != CKO_CERTIFICATE) {
        CK_ATTRIBUTE t{CKA_KEY_TYPE, &k.type, sizeof k.type};
        ok("setup: C_GetAttributeValue(CKA_KEY_TYPE)", f->C_GetAttributeValue(s, k.handle, &t, 1));
      }
      objects.push_back(k);
    }
    // Both steps must succeed. A login left over would put s1 and s2 into the user state and spoil
    // the cases that start at Start::Public, and a session left open would upset the session
    // counts.
    ok("setup: C_Logout", f->C_Logout(s));
    ok("setup: C_CloseSession", f->C_CloseSession(s));
  }

  // Stores a certificate value in the container of the RSA private key.
  CK_RV store(CK_SESSION_HANDLE s, const unsigned char* value, CK_ULONG len) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    // Read from the list that discover made, so store works only in cases that start at
    // Start::Public or Start::User. Without an RSA private key the case fails here, before the
    // module is called.
    unsigned char id = rsaPrivate().id;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_ID, &id, 1},
                           {CKA_VALUE, const_cast<unsigned char*>(value), len}};
    CK_OBJECT_HANDLE h = 0;
    // The bare code goes back because most callers expect a refusal. CKA_TOKEN is true in the
    // template, so a CKR_OK has written to the card, and C_Finalize does not undo that.
    return f->C_CreateObject(s, tmpl, 5, &h);
  }

  // The handles a search with an empty template hands out, one per call;
  // between() runs after the first.
  std::vector<CK_OBJECT_HANDLE> search(CK_SESSION_HANDLE s, const std::function<void()>& between = {}) {
    // If a later call fails, the exception leaves the search open on this session, and main's
    // C_Finalize is what ends it.
    ok("C_FindObjectsInit", f->C_FindObjectsInit(s, nullptr, 0));
    std::vector<CK_OBJECT_HANDLE> all;
    for (;;) {
      // Room for one handle per call, so that between() runs with the search still active and the
      // other handles not yet asked for.
      CK_OBJECT_HANDLE h = 0;
      CK_ULONG n = 0;
      ok("C_FindObjects", f->C_FindObjects(s, &h, 1, &n));
      if (n == 0) break;
      all.push_back(h);
      // The list grows by one per round, so the size is 1 just once and between() runs at most
      // once. On a search that finds nothing it does not run at all.
      if (all.size() == 1 && between) between();
    }
    ok("C_FindObjectsFinal", f->C_FindObjectsFinal(s));
    return all;
  }

  // The value of the token's certificate.
  std::vector<unsigned char> certificateValue(CK_SESSION_HANDLE s) {
    const Key& c = need(CKO_CERTIFICATE, CK_UNAVAILABLE_INFORMATION, "certificate");
    std::vector<unsigned char> v(8192);
    CK_ATTRIBUTE a{CKA_VALUE, v.data(), v.size()};
    ok("C_GetAttributeValue(certificate CKA_VALUE)", f->C_GetAttributeValue(s, c.handle, &a, 1));
    // The module has set the attribute's length to the real one, and the vector is cut to it. This
    // must come after ok: a failed read can leave CK_UNAVAILABLE_INFORMATION there, the largest
    // CK_ULONG.
    v.resize(a.ulValueLen);
    return v;
  }

  // A key-generation template for the family; the identity card needs a key set.
  CK_RV generate(CK_SESSION_HANDLE s, CK_ULONG bits) {
    CK_BBOOL yes = CK_TRUE;
    // The public exponent as a big-endian number: 1 * 65536 + 0 * 256 + 1 = 65537.
    unsigned char exponent[] = {1, 0, 1};
    unsigned char keySet = 0x88;
    std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_VERIFY, &yes, sizeof yes},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    std::vector<CK_ATTRIBUTE> priv = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_SIGN, &yes, sizeof yes}};
    // Both templates get the same CKA_ID, so the two halves of the pair name the same place. For
    // the other families no ID is sent.
    if (family == kIdc) {
      pub.push_back({CKA_ID, &keySet, 1});
      priv.push_back({CKA_ID, &keySet, 1});
    }
    CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    // The templates point at local variables, which live until the call is over. When the module
    // answers CKR_OK, a new key pair is on the token and stays there after C_Finalize.
    return f->C_GenerateKeyPair(s, &mech, pub.data(), pub.size(), priv.data(), priv.size(), &hPub, &hPriv);
  }
};

// Each state includes the ones before it. arrive walks through them in this order and stops at the
// one asked for, so a new state has to fit into that sequence.
enum class Start {
  Uninitialized,  // nothing called
  Initialized,    // C_Initialize only: no slot list yet
  Public,         // slot list read, objects found, s1 (RW) and s2 (RO) open, nobody logged in
  User,           // Public, then C_Login on s1
};

// The name is also what --only is compared with, character by character, so it should occur once
// in the table. Only the pointer is kept, which a string literal satisfies. run reports success by
// returning and failure by throwing Failed.
struct Case {
  const char* name;
  Start start;
  unsigned families;
  std::function<void(Row&)> run;
};

// Asks for len bytes in front of a 16-byte guard and checks both ends. With len = 257 the buffer
// has 273 bytes: 257 to 272 must still be 0xA5, and neither 0 to 15 nor 241 to 256 may be 0xA5
// throughout.
CK_ULONG randomFill(Row& r, CK_SESSION_HANDLE s, CK_ULONG len) {
  // A sentinel the card's bytes are most unlikely to repeat for 16 octets.
  std::vector<unsigned char> buf(len + 16, 0xA5);
  r.ok("C_GenerateRandom(" + std::to_string(len) + ")", r.f->C_GenerateRandom(s, buf.data(), len));
  for (CK_ULONG i = len; i < buf.size(); ++i)
    r.check(buf[i] == 0xA5, "C_GenerateRandom(" + std::to_string(len) + ") wrote past the length");
  // Shorter requests have no full window of 16, and a few bytes prove nothing: a single random
  // byte is 0xA5 once in 256 draws.
  if (len >= 16) {
    auto untouched = [&](CK_ULONG from) {
      return std::all_of(buf.begin() + from, buf.begin() + from + 16, [](unsigned char b) { return b == 0xA5; });
    };
    r.check(!untouched(0), "C_GenerateRandom(" + std::to_string(len) + ") left the first 16 bytes unwritten");
    // Finds a module that serves a long request only in part. With 1000 bytes the window is 984 to
    // 999, so stopping after three blocks of 256, at 768, would leave it untouched.
    r.check(!untouched(len - 16), "C_GenerateRandom(" + std::to_string(len) + ") left the last 16 bytes unwritten");
  }
  return len;
}

// Looks for NUL bytes and nothing else: a field of blanks alone passes, which is why one family's
// serial number gets a further check.
bool blankPadded(const unsigned char* field, size_t size) {
  return std::none_of(field, field + size, [](unsigned char c) { return c == 0; });
}

// The token's text fields have a fixed length and no terminator, so the size is passed in. NUL
// bytes become dots to make them visible in the message.
std::string text(const unsigned char* field, size_t size) {
  std::string s(reinterpret_cast<const char*>(field), size);
  for (char& c : s)
    if (c == 0) c = '.';
  return s;
}

// Lists the cases in the order main runs them. The last ones can change the token, by storing a
// certificate or, where the module accepts the odd key size, by making a key, so a case that
// counts on the token as it was belongs before them. The functions capture nothing and reach the
// module through the Row alone.
std::vector<Case> cases() {
  std::vector<Case> t;

  // ---------------------------------------------------------- slots
  t.push_back({"slots answer before C_GetSlotList", Start::Initialized, kAll, [](Row& r) {
                 // Slots 0 to 3 have to answer whatever --slot says, and 4 is the first number
                 // past them.
                 for (CK_SLOT_ID id = 0; id < 4; ++id) {
                   CK_SLOT_INFO info{};
                   r.ok("C_GetSlotInfo(" + std::to_string(id) + ")", r.f->C_GetSlotInfo(id, &info));
                 }
                 CK_SLOT_INFO info{};
                 r.expect("C_GetSlotInfo(4)", r.f->C_GetSlotInfo(4, &info), {CKR_SLOT_ID_INVALID});
                 CK_TOKEN_INFO token{};
                 r.ok("C_GetTokenInfo", r.f->C_GetTokenInfo(r.slot, &token));
               }});
  t.push_back({"session opens before C_GetSlotList", Start::Initialized, kAll, [](Row& r) {
                 CK_SESSION_HANDLE s = r.open();
                 CK_SESSION_INFO info{};
                 r.ok("C_GetSessionInfo", r.f->C_GetSessionInfo(s, &info));
                 r.check(info.slotID == r.slot, "the session reports slot " + std::to_string(info.slotID));
                 r.ok("C_Login", r.login(s));
               }});

  // ---------------------------------------------------------- login per token
  t.push_back({"login is seen from every session", Start::User, kAll, [](Row& r) {
                 r.expectState(r.s1, "s1", CKS_RW_USER_FUNCTIONS);
                 r.expectState(r.s2, "s2", CKS_RO_USER_FUNCTIONS);
                 // In PKCS#11 the login belongs to the application and the token, not to one
                 // session, so a session opened later starts out logged in.
                 CK_SESSION_HANDLE s3 = r.open();
                 r.expectState(s3, "s3 (opened after the login)", CKS_RO_USER_FUNCTIONS);
                 CK_ULONG len = 0;
                 r.ok("C_Sign on s2", r.sign(r.s2, r.rsaPrivate().handle, 32, &len));
                 // 256 bytes is the modulus length of a 2048-bit RSA key (2048 / 8), so the
                 // token's RSA key has to be of that size.
                 r.check(len == 256, "the signature on s2 has " + std::to_string(len) + " bytes");
               }});
  t.push_back({"logout from another session logs all out", Start::User, kAll, [](Row& r) {
                 r.ok("C_Logout(s2)", r.f->C_Logout(r.s2));
                 r.expectState(r.s1, "s1", CKS_RW_PUBLIC_SESSION);
                 r.expectState(r.s2, "s2", CKS_RO_PUBLIC_SESSION);
                 r.expect("C_SignInit/C_Sign on s1", r.sign(r.s1, r.rsaPrivate().handle), {CKR_USER_NOT_LOGGED_IN});
               }});
  t.push_back({"second logout", Start::User, kAll, [](Row& r) {
                 r.ok("C_Logout(s1)", r.f->C_Logout(r.s1));
                 r.expect("C_Logout(s1) again", r.f->C_Logout(r.s1), {CKR_USER_NOT_LOGGED_IN});
                 // The login was shared, so the logout on s1 has left nothing to end on s2 either.
                 r.expect("C_Logout(s2)", r.f->C_Logout(r.s2), {CKR_USER_NOT_LOGGED_IN});
               }});
  t.push_back({"logout without login", Start::Public, kAll, [](Row& r) {
                 r.expect("C_Logout(s1)", r.f->C_Logout(r.s1), {CKR_USER_NOT_LOGGED_IN});
               }});
  t.push_back({"closing the login session keeps the login", Start::User, kAll, [](Row& r) {
                 r.ok("C_CloseSession(s1)", r.f->C_CloseSession(r.s1));
                 // The login lasts as long as the application has a session open with the token,
                 // and s2 is still open.
                 r.expectState(r.s2, "s2", CKS_RO_USER_FUNCTIONS);
                 r.ok("C_Sign on s2", r.sign(r.s2, r.rsaPrivate().handle));
               }});
  t.push_back({"closing the last session ends the login", Start::User, kAll, [](Row& r) {
                 r.ok("C_CloseSession(s1)", r.f->C_CloseSession(r.s1));
                 r.ok("C_CloseSession(s2)", r.f->C_CloseSession(r.s2));
                 CK_SESSION_HANDLE s = r.open();
                 r.expectState(s, "a new session", CKS_RO_PUBLIC_SESSION);
                 // The key handle dates from a session closed long before, and by now no old
                 // session is left. The module must still know the handle and name the missing
                 // login as the reason.
                 r.expect("C_SignInit/C_Sign", r.sign(s, r.rsaPrivate().handle), {CKR_USER_NOT_LOGGED_IN});
                 r.ok("C_Login", r.login(s));
                 r.ok("C_Sign after the new login", r.sign(s, r.rsaPrivate().handle));
               }});
  t.push_back({"C_CloseAllSessions ends the login", Start::User, kAll, [](Row& r) {
                 r.ok("C_CloseAllSessions", r.f->C_CloseAllSessions(r.slot));
                 CK_SESSION_INFO info{};
                 r.expect("C_GetSessionInfo(s1)", r.f->C_GetSessionInfo(r.s1, &info), {CKR_SESSION_HANDLE_INVALID});
                 // Opened read/write, hence the read/write public state below; the row's own s1
                 // and s2 are dead handles from here on.
                 CK_SESSION_HANDLE s = r.open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
                 r.expectState(s, "a new session", CKS_RW_PUBLIC_SESSION);
               }});

  // ---------------------------------------------------------- user types
  t.push_back({"user logs in twice", Start::User, kAll, [](Row& r) {
                 // The login was made on s1 and the second attempt comes from s2, so the module
                 // has to look at the token's state and not at the session's.
                 r.expect("C_Login(s2, CKU_USER)", r.login(r.s2), {CKR_USER_ALREADY_LOGGED_IN});
               }});
  t.push_back({"SO while the user is logged in", Start::User, kAll, [](Row& r) {
                 // s2 is read-only, and PKCS#11 has a separate code for an SO login while a
                 // read-only session exists. Only the code about the other user is accepted here.
                 r.expect("C_Login(s2, CKU_SO)", r.login(r.s2, CKU_SO), {CKR_USER_ANOTHER_ALREADY_LOGGED_IN});
               }});
  t.push_back({"unknown user type", Start::Public, kAll, [](Row& r) {
                 // PKCS#11 defines the user types 0, 1 and 2 (SO, user, context-specific), so 7 is
                 // none of them. The PIN is the right one, and the state check after it shows that
                 // it did not log anyone in.
                 r.expect("C_Login(s1, 7)", r.login(r.s1, 7), {CKR_USER_TYPE_INVALID});
                 r.expectState(r.s1, "s1", CKS_RW_PUBLIC_SESSION);
               }});

  // ---------------------------------------------------------- before login
  t.push_back({"signing before login", Start::Public, kAll, [](Row& r) {
                 r.expect("C_SignInit/C_Sign", r.sign(r.s1, r.rsaPrivate().handle), {CKR_USER_NOT_LOGGED_IN});
               }});
  t.push_back({"key generation before login", Start::Public, kAll, [](Row& r) {
                 r.expect("C_GenerateKeyPair", r.generate(r.s1, 2048), {CKR_USER_NOT_LOGGED_IN});
               }});
  t.push_back({"certificate storing before login", Start::Public, kAll, [](Row& r) {
                 r.expect("C_CreateObject", r.store(r.s1, r.cert.data(), r.cert.size()), {CKR_USER_NOT_LOGGED_IN});
               }});
  t.push_back({"deletion before login", Start::Public, kAll, [](Row& r) {
                 CK_OBJECT_HANDLE h = r.need(CKO_CERTIFICATE, CK_UNAVAILABLE_INFORMATION, "certificate").handle;
                 // A family outside kWithDeletion may also say that it cannot delete at all. The
                 // others must give the missing login as the reason.
                 if (r.family & kWithDeletion)
                   r.expect("C_DestroyObject", r.f->C_DestroyObject(r.s1, h), {CKR_USER_NOT_LOGGED_IN});
                 else
                   r.expect("C_DestroyObject", r.f->C_DestroyObject(r.s1, h),
                            {CKR_USER_NOT_LOGGED_IN, CKR_FUNCTION_NOT_SUPPORTED});
               }});

  // ---------------------------------------------------------- session handles
  t.push_back({"closed session handle", Start::Public, kAll, [](Row& r) {
                 r.ok("C_CloseSession(s2)", r.f->C_CloseSession(r.s2));
                 CK_SESSION_INFO info{};
                 r.expect("C_GetSessionInfo(closed)", r.f->C_GetSessionInfo(r.s2, &info), {CKR_SESSION_HANDLE_INVALID});
                 r.expect("C_Login(closed)", r.login(r.s2), {CKR_SESSION_HANDLE_INVALID});
                 r.expect("C_CloseSession(closed)", r.f->C_CloseSession(r.s2), {CKR_SESSION_HANDLE_INVALID});
                 // The failed calls on the closed handle must not have touched the other session
                 // or logged it in.
                 r.expectState(r.s1, "s1", CKS_RW_PUBLIC_SESSION);
               }});
  t.push_back({"never-opened session handle", Start::Public, kAll, [](Row& r) {
                 // 0 is the invalid handle by definition. The second value lies clear of the open
                 // ones: with handles 1 and 2 it is 1002.
                 for (CK_SESSION_HANDLE h : {CK_SESSION_HANDLE(0), std::max(r.s1, r.s2) + 1000}) {
                   CK_SESSION_INFO info{};
                   std::string n = std::to_string(h);
                   r.expect("C_GetSessionInfo(" + n + ")", r.f->C_GetSessionInfo(h, &info),
                            {CKR_SESSION_HANDLE_INVALID});
                   r.expect("C_CloseSession(" + n + ")", r.f->C_CloseSession(h), {CKR_SESSION_HANDLE_INVALID});
                   r.expect("C_Login(" + n + ")", r.login(h), {CKR_SESSION_HANDLE_INVALID});
                 }
               }});

  // ---------------------------------------------------------- initialisation arguments
  t.push_back({"C_Initialize with pReserved", Start::Uninitialized, kAll, [](Row& r) {
                 int reserved = 0;
                 CK_C_INITIALIZE_ARGS args{};
                 args.flags = CKF_OS_LOCKING_OK;
                 args.pReserved = &reserved;
                 r.expect("C_Initialize(pReserved set)", r.f->C_Initialize(&args), {CKR_ARGUMENTS_BAD});
                 // The refused call must have left the library uninitialised; otherwise this one
                 // would answer CKR_CRYPTOKI_ALREADY_INITIALIZED.
                 r.ok("C_Initialize(NULL) afterwards", r.f->C_Initialize(nullptr));
                 r.expect("C_Finalize(non-NULL)", r.f->C_Finalize(&reserved), {CKR_ARGUMENTS_BAD});
               }});
  t.push_back({"C_Initialize with half the mutex callbacks", Start::Uninitialized, kAll, [](Row& r) {
                 // PKCS#11 wants all four callbacks or none. The rounds give Create, then Create
                 // and Destroy, then those two and Lock; Unlock is missing in all of them. With
                 // two flag values each, that makes six calls, and a refusal must leave nothing
                 // initialised or the next call would answer something else.
                 for (int given = 1; given < 4; ++given) {
                   CK_C_INITIALIZE_ARGS args{};
                   args.CreateMutex = createMutex;
                   if (given > 1) args.DestroyMutex = destroyMutex;
                   if (given > 2) args.LockMutex = lockMutex;
                   for (CK_FLAGS flags : {CK_FLAGS(0), CK_FLAGS(CKF_OS_LOCKING_OK)}) {
                     args.flags = flags;
                     r.expect("C_Initialize(" + std::to_string(given) + " of 4 callbacks, flags " +
                                  std::to_string(flags) + ")",
                              r.f->C_Initialize(&args), {CKR_ARGUMENTS_BAD});
                   }
                 }
               }});
  t.push_back({"C_Initialize with all the mutex callbacks", Start::Uninitialized, kAll, [](Row& r) {
                 // With flags 0 the module has to lock through the callbacks, while
                 // CKF_OS_LOCKING_OK leaves it the choice between them and the system's own locks.
                 // Both must give a working library.
                 for (CK_FLAGS flags : {CK_FLAGS(0), CK_FLAGS(CKF_OS_LOCKING_OK)}) {
                   CK_C_INITIALIZE_ARGS args{createMutex, destroyMutex, lockMutex, unlockMutex, flags, nullptr};
                   std::string call = "C_Initialize(4 callbacks, flags " + std::to_string(flags) + ")";
                   r.ok(call, r.f->C_Initialize(&args));
                   r.slotList();
                   CK_SESSION_HANDLE s = r.open();
                   r.ok("C_Login after " + call, r.login(s));
                   // Needed inside the loop: without it the second C_Initialize would find the
                   // library already initialised.
                   r.ok("C_Finalize", r.f->C_Finalize(nullptr));
                 }
               }});

  // ---------------------------------------------------------- parallel functions
  t.push_back({"parallel functions", Start::Public, kAll, [](Row& r) {
                 r.expect("C_GetFunctionStatus", r.f->C_GetFunctionStatus(r.s1), {CKR_FUNCTION_NOT_PARALLEL});
                 r.expect("C_CancelFunction", r.f->C_CancelFunction(r.s1), {CKR_FUNCTION_NOT_PARALLEL});
               }});

  // ---------------------------------------------------------- random bytes
  t.push_back({"random bytes of any length", Start::User, kWithRandom, [](Row& r) {
                 // A request for no bytes has to succeed, and the one byte handed over shows
                 // whether something was written anyway.
                 unsigned char none = 0xA5;
                 r.ok("C_GenerateRandom(0)", r.f->C_GenerateRandom(r.s1, &none, 0));
                 r.check(none == 0xA5, "C_GenerateRandom(0) wrote a byte");
                 // A short ISO 7816 command returns at most 256 bytes, so 256 is the last length
                 // that fits one and 257 the first that does not.
                 for (CK_ULONG len : {1UL, 256UL, 257UL, 1000UL}) randomFill(r, r.s2, len);
               }});
  t.push_back({"random bytes not offered", Start::User, kAll & ~kWithRandom, [](Row& r) {
                 // A token without a generator: either code says so.
                 unsigned char buf[16];
                 r.expect("C_GenerateRandom(16)", r.f->C_GenerateRandom(r.s1, buf, 16),
                          {CKR_FUNCTION_NOT_SUPPORTED, CKR_RANDOM_NO_RNG});
                 // CKR_OK is allowed as well here, since a token without a generator can
                 // truthfully deliver zero bytes.
                 r.expect("C_GenerateRandom(0)", r.f->C_GenerateRandom(r.s1, buf, 0),
                          {CKR_OK, CKR_FUNCTION_NOT_SUPPORTED, CKR_RANDOM_NO_RNG});
               }});

  // ---------------------------------------------------------- signing
  t.push_back({"signing with a certificate or a public key", Start::User, kAll, [](Row& r) {
                 CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
                 const Key& cert = r.need(CKO_CERTIFICATE, CK_UNAVAILABLE_INFORMATION, "certificate");
                 const Key& pub = r.need(CKO_PUBLIC_KEY, CKK_RSA, "RSA public key");
                 r.expect("C_SignInit(certificate)", r.f->C_SignInit(r.s1, &mech, cert.handle),
                          {CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_FUNCTION_NOT_PERMITTED});
                 r.expect("C_SignInit(public key)", r.f->C_SignInit(r.s1, &mech, pub.handle),
                          {CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_FUNCTION_NOT_PERMITTED});
                 // Shows that the two refusals left no operation pending on s1: if one had,
                 // C_SignInit would now answer CKR_OPERATION_ACTIVE.
                 r.ok("C_Sign with the private key then", r.sign(r.s1, r.rsaPrivate().handle));
               }});
  t.push_back({"second C_SignInit while one is pending", Start::User, kAll, [](Row& r) {
                 CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
                 CK_OBJECT_HANDLE key = r.rsaPrivate().handle;
                 r.ok("C_SignInit", r.f->C_SignInit(r.s1, &mech, key));
                 // The refusal must neither replace nor end the first operation, which the C_Sign
                 // below then completes.
                 r.expect("C_SignInit again", r.f->C_SignInit(r.s1, &mech, key), {CKR_OPERATION_ACTIVE});
                 unsigned char data[32] = {1}, sig[512];
                 CK_ULONG len = sizeof sig;
                 r.ok("C_Sign of the pending operation", r.f->C_Sign(r.s1, data, sizeof data, sig, &len));
               }});
  t.push_back({"a failed C_Sign ends the operation", Start::User, kAll, [](Row& r) {
                 CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
                 r.ok("C_SignInit", r.f->C_SignInit(r.s1, &mech, r.rsaPrivate().handle));
                 // Too long for any 2048-bit key: the PKCS#1 v1.5 padding takes at least 11 bytes,
                 // so 256 - 11 = 245 data bytes is the limit.
                 std::vector<unsigned char> data(1000, 0x33), sig(512);
                 CK_ULONG len = sig.size();
                 CK_RV rv = r.f->C_Sign(r.s1, data.data(), data.size(), sig.data(), &len);
                 // CKR_BUFFER_TOO_SMALL is ruled out too, because by the standard that answer
                 // keeps the operation alive, and the step after this expects it to be gone. The
                 // 512-byte buffer gives no ground for it.
                 r.check(rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL,
                         "C_Sign of 1000 bytes answered " + rvName(rv));
                 len = sig.size();
                 // 32 bytes would be fine in themselves, so the ended operation is the only reason
                 // left for a refusal.
                 r.expect("C_Sign after the failure", r.f->C_Sign(r.s1, data.data(), 32, sig.data(), &len),
                          {CKR_OPERATION_NOT_INITIALIZED});
               }});
  t.push_back({"a short buffer keeps the operation", Start::User, kAll, [](Row& r) {
                 CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
                 r.ok("C_SignInit", r.f->C_SignInit(r.s1, &mech, r.rsaPrivate().handle));
                 unsigned char data[32] = {2}, sig[512];
                 CK_ULONG len = 0;
                 r.ok("C_Sign(NULL)", r.f->C_Sign(r.s1, data, sizeof data, nullptr, &len));
                 r.check(len == 256, "C_Sign(NULL) gave the length " + std::to_string(len));
                 // Shorter than the 256 bytes needed. The call must refuse, state the right length
                 // and, like the length query before it, leave the operation active.
                 len = 10;
                 r.expect("C_Sign(10-byte buffer)", r.f->C_Sign(r.s1, data, sizeof data, sig, &len),
                          {CKR_BUFFER_TOO_SMALL});
                 r.check(len == 256, "C_Sign(10-byte buffer) gave the length " + std::to_string(len));
                 // The short call has overwritten len with 256, so it is set to the real size of
                 // the buffer again.
                 len = sizeof sig;
                 r.ok("C_Sign", r.f->C_Sign(r.s1, data, sizeof data, sig, &len));
                 r.expect("C_Sign after the signature", r.f->C_Sign(r.s1, data, sizeof data, sig, &len),
                          {CKR_OPERATION_NOT_INITIALIZED});
               }});

  // ---------------------------------------------------------- mechanisms
  t.push_back({"mechanism info outside the list", Start::Public, kAll, [](Row& r) {
                 CK_MECHANISM_TYPE list[64];
                 // Goes in as the room in the list and comes back as the number of entries; a
                 // module with more than 64 mechanisms would fail the call.
                 CK_ULONG n = 64;
                 r.ok("C_GetMechanismList", r.f->C_GetMechanismList(r.slot, list, &n));
                 auto listed = [&](CK_MECHANISM_TYPE m) { return std::find(list, list + n, m) != list + n; };
                 r.check(listed(CKM_RSA_PKCS), "CKM_RSA_PKCS is not listed");
                 if (r.family == kIdc) r.check(!listed(kGostSign), "the GOST signature is listed");
                 // The expected answer follows the module's own list, so this checks that list and
                 // info agree. What must be listed is fixed for CKM_RSA_PKCS alone, and what must
                 // not be for the GOST signature on the identity card.
                 for (CK_MECHANISM_TYPE m : {kGostSign, kGostKeyPairGen, CKM_SHA256_RSA_PKCS, CKM_AES_CBC, CKM_ECDSA}) {
                   CK_MECHANISM_INFO info{};
                   char name[64];
                   std::snprintf(name, sizeof name, "C_GetMechanismInfo(0x%lx)", static_cast<unsigned long>(m));
                   r.expect(name, r.f->C_GetMechanismInfo(r.slot, m, &info),
                            {listed(m) ? CKR_OK : CKR_MECHANISM_INVALID});
                 }
               }});

  // ---------------------------------------------------------- token information
  t.push_back({"token texts are blank-padded", Start::Initialized, kAll, [](Row& r) {
                 r.slotList();
                 CK_TOKEN_INFO before{};
                 r.ok("C_GetTokenInfo before any session", r.f->C_GetTokenInfo(r.slot, &before));
                 // The entries point into before, which the later C_GetTokenInfo does not touch,
                 // as that one fills after.
                 const struct { const char* name; const unsigned char* field; size_t size; } fields[] = {
                     {"label", before.label, sizeof before.label},
                     {"manufacturerID", before.manufacturerID, sizeof before.manufacturerID},
                     {"model", before.model, sizeof before.model},
                     {"serialNumber", before.serialNumber, sizeof before.serialNumber}};
                 for (const auto& fl : fields)
                   r.check(blankPadded(fl.field, fl.size),
                           std::string(fl.name) + " holds a NUL: '" + text(fl.field, fl.size) + "'");
                 CK_SESSION_HANDLE s = r.open();
                 r.ok("C_Login", r.login(s));
                 CK_TOKEN_INFO after{};
                 r.ok("C_GetTokenInfo in a session", r.f->C_GetTokenInfo(r.slot, &after));
                 // The serial number must not depend on whether a session is open, since hosts use
                 // it to recognise a token. All 16 bytes are compared, padding included.
                 r.check(std::memcmp(before.serialNumber, after.serialNumber, sizeof after.serialNumber) == 0,
                         "serialNumber '" + text(before.serialNumber, 16) + "' before a session, '" +
                             text(after.serialNumber, 16) + "' in one");
                 // A serial number of blanks alone would pass the NUL check and the comparison, so
                 // it is looked for separately.
                 if (r.family == kEt72k)
                   r.check(std::any_of(after.serialNumber, after.serialNumber + 16, [](unsigned char c) { return c != ' '; }),
                           "the card's serial is blank");
               }});
  t.push_back({"session counts", Start::Public, kAll, [](Row& r) {
                 CK_TOKEN_INFO info{};
                 r.ok("C_GetTokenInfo", r.f->C_GetTokenInfo(r.slot, &info));
                 // The two are s1 and s2. The session discover used is closed by now, and a count
                 // of 3 would mean that the module still holds it.
                 r.check(info.ulSessionCount == 2 && info.ulRwSessionCount == 1,
                         "two sessions (one read/write) open, the token counts " + std::to_string(info.ulSessionCount) +
                             " (" + std::to_string(info.ulRwSessionCount) + " read/write)");
                 constexpr CK_ULONG more = 10;
                 for (CK_ULONG i = 0; i < more; ++i) r.open();
                 r.ok("C_GetTokenInfo", r.f->C_GetTokenInfo(r.slot, &info));
                 // 2 + 10 = 12. The new sessions are read-only, their handles are dropped, and
                 // main's C_Finalize closes them.
                 r.check(info.ulSessionCount == 2 + more,
                         std::to_string(2 + more) + " sessions open, the token counts " + std::to_string(info.ulSessionCount));
                 // CK_EFFECTIVELY_INFINITE is 0 and would lose against 12, so it is let through
                 // first. CK_UNAVAILABLE_INFORMATION is the largest value and would pass the
                 // comparison, so it is shut out by name.
                 r.check(info.ulMaxSessionCount == CK_EFFECTIVELY_INFINITE || (info.ulMaxSessionCount != CK_UNAVAILABLE_INFORMATION &&
                                                                               info.ulMaxSessionCount >= 2 + more),
                         std::to_string(2 + more) + " sessions open, ulMaxSessionCount is " +
                             std::to_string(info.ulMaxSessionCount));
                 r.check(info.ulMaxRwSessionCount == CK_EFFECTIVELY_INFINITE ||
                             (info.ulMaxRwSessionCount != CK_UNAVAILABLE_INFORMATION && info.ulMaxRwSessionCount >= 1),
                         "ulMaxRwSessionCount is " + std::to_string(info.ulMaxRwSessionCount));
               }});

  // ---------------------------------------------------------- PIN state
  // Wrong logins down to the card's last try, then the good login, which
  // gives the card its tries back (it is never blocked here, whatever fails).
  t.push_back({"PIN flags after wrong logins and a good one", Start::Public, kAll, [](Row& r) {
                 // final is an ordinary name here: C++ gives it a special meaning only in class
                 // and virtual function declarations.
                 constexpr CK_FLAGS low = CKF_USER_PIN_COUNT_LOW, final = CKF_USER_PIN_FINAL_TRY,
                                    pinFlags = low | final | CKF_USER_PIN_LOCKED;
                 // The identity card (3 tries) and the KAZTOKEN (10) count the
                 // tries left in their wrong-PIN answer; the applets say only
                 // that the PIN was wrong, never which try is the last.
                 const bool counts = r.family & (kIdc | kKazToken);
                 // One less than the number of tries: 9 of 10 for kKazToken and 2 of 3 for the
                 // identity card. A larger number would block the PIN, so it has to follow the
                 // card's real limit.
                 const unsigned wrong = r.family == kKazToken ? 9 : 2;
                 auto flags = [&] { return r.tokenInfo().flags & pinFlags; };
                 auto expectFlags = [&](CK_FLAGS want, const std::string& when) {
                   const CK_FLAGS got = flags();
                   char what[128];
                   std::snprintf(what, sizeof what, "%s the PIN flags are 0x%lx, expected 0x%lx", when.c_str(),
                                 static_cast<unsigned long>(got), static_cast<unsigned long>(want));
                   r.check(got == want, what);
                 };
                 // Stands before the try block and before any wrong PIN, so a card whose counter
                 // is already down fails the case without losing another try.
                 expectFlags(0, "before a wrong login");
                 // As long as the real PIN, so that the refusal is about its value and not its
                 // length. The real PIN must not consist of nines alone, or the first login would
                 // succeed.
                 const std::string bad(r.pin.size(), '9');
                 try {
                   for (unsigned i = 1; i <= wrong; ++i) {
                     const std::string n = "wrong login " + std::to_string(i);
                     r.expect("C_Login(" + n + ")", r.login(r.s1, CKU_USER, bad), {CKR_PIN_INCORRECT});
                     // Read as (counts && i == wrong) ? low | final : low. For kKazToken rounds 1
                     // to 8 expect low and round 9 expects both flags; the identity card expects
                     // low, then both; the other two families expect low twice.
                     expectFlags(counts && i == wrong ? low | final : low, "after the " + n + ",");
                   }
                 } catch (const Failed&) {
                   // Restores the tries before the failure leaves the case. The answer is not
                   // looked at, so that the first failure is the one reported.
                   r.login(r.s1);
                   throw;
                 }
                 r.ok("C_Login", r.login(r.s1));
                 expectFlags(0, "after the good login");
               }});
  t.push_back({"CKF_RNG as C_GenerateRandom answers", Start::User, kAll, [](Row& r) {
                 const bool rng = r.tokenInfo().flags & CKF_RNG;
                 // Two comparisons make the case: the flag against what the family is known for,
                 // and further down the flag against what C_GenerateRandom really does.
                 r.check(rng == bool(r.family & kWithRandom), rng ? "CKF_RNG is set" : "CKF_RNG is not set");
                 unsigned char buf[16];
                 const CK_RV rv = r.f->C_GenerateRandom(r.s1, buf, sizeof buf);
                 r.check((rv == CKR_OK) == rng, "CKF_RNG is " + std::string(rng ? "set" : "not set") +
                                                    ", C_GenerateRandom(16) answered " + rvName(rv));
               }});
  t.push_back({"new PIN outside the stated range", Start::Public, kAll, [](Row& r) {
                 if (r.family == kIdc) {
                   // The old PIN as the new one: nothing changes should the card take it.
                   r.expect("C_SetPIN", r.setPin(r.s1, r.pin, r.pin), {CKR_FUNCTION_NOT_SUPPORTED});
                   // Shows that the refused change has left the PIN as it was.
                   r.ok("C_Login", r.login(r.s1));
                   return;
                 }
                 const CK_TOKEN_INFO info = r.tokenInfo();
                 // The stated range is checked before it is used. A minimum of at least 2 keeps
                 // ulMinPinLen - 1 from reaching 0, and a maximum below 256 keeps the longer PIN
                 // to a sensible size. For a range of 4 to 16 the loop tries 3 and 17 bytes.
                 r.check(info.ulMinPinLen >= 2 && info.ulMinPinLen <= r.pin.size() && r.pin.size() <= info.ulMaxPinLen &&
                             info.ulMaxPinLen < 256,
                         "the token states PINs of " + std::to_string(info.ulMinPinLen) + " to " +
                             std::to_string(info.ulMaxPinLen) + " bytes");
                 for (CK_ULONG len : {info.ulMinPinLen - 1, info.ulMaxPinLen + 1}) {
                   const std::string fresh(len, '7');
                   // Made on s1 because C_SetPIN needs a read/write session. No login comes first,
                   // as the old PIN is part of the call.
                   const CK_RV rv = r.setPin(r.s1, r.pin, fresh);
                   // A card that took it gets the harness's PIN back.
                   if (rv == CKR_OK) r.setPin(r.s1, fresh, r.pin);
                   // Judged only after the PIN has been put back: expect throws, and the restoring
                   // call would otherwise be skipped.
                   r.expect("C_SetPIN(new PIN of " + std::to_string(len) + " bytes)", rv, {CKR_PIN_LEN_RANGE});
                 }
                 r.ok("C_Login with the old PIN", r.login(r.s1));
               }});

  // ---------------------------------------------------------- attributes
  t.push_back({"keys have CKA_DERIVE", Start::User, kAll, [](Row& r) {
                 for (const auto& k : r.objects) {
                   if (k.cls == CKO_CERTIFICATE) continue;
                   // 0xEE is neither CK_TRUE (1) nor CK_FALSE (0), so a value the module reported
                   // but did not write is noticed.
                   CK_BBOOL derive = 0xEE;
                   CK_ATTRIBUTE a{CKA_DERIVE, &derive, sizeof derive};
                   r.ok("C_GetAttributeValue(" + std::to_string(k.handle) + ", CKA_DERIVE)",
                        r.f->C_GetAttributeValue(r.s1, k.handle, &a, 1));
                   r.check(a.ulValueLen == 1 && (derive == CK_TRUE || derive == CK_FALSE),
                           "CKA_DERIVE of " + std::to_string(k.handle) + " is no CK_BBOOL");
                 }
               }});
  t.push_back({"private values are sensitive", Start::User, kAll, [](Row& r) {
                 for (const auto& k : r.objects) {
                   if (k.cls != CKO_PRIVATE_KEY) continue;
                   // For an RSA key the secret parts have attributes of their own; for the other
                   // key types it is CKA_VALUE.
                   std::vector<CK_ATTRIBUTE_TYPE> secret;
                   if (k.type == CKK_RSA)
                     secret = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                               CKA_COEFFICIENT};
                   else
                     secret = {CKA_VALUE};
                   for (CK_ATTRIBUTE_TYPE type : secret) {
                     unsigned char buf[512];
                     CK_ATTRIBUTE a{type, buf, sizeof buf};
                     char call[80];
                     std::snprintf(call, sizeof call, "C_GetAttributeValue(%lu, 0x%lx)",
                                   static_cast<unsigned long>(k.handle), static_cast<unsigned long>(type));
                     r.expect(call, r.f->C_GetAttributeValue(r.s1, k.handle, &a, 1), {CKR_ATTRIBUTE_SENSITIVE});
                     // For a value it will not reveal, PKCS#11 has the module set the length to
                     // CK_UNAVAILABLE_INFORMATION. A host that reads only the length must not take
                     // 512 for a real size.
                     r.check(a.ulValueLen == CK_UNAVAILABLE_INFORMATION,
                             std::string(call) + " left the length " + std::to_string(a.ulValueLen));
                   }
                 }
               }});
  t.push_back({"GOST public keys have no RSA attributes", Start::User, kWithGost, [](Row& r) {
                 const Key& pub = r.need(CKO_PUBLIC_KEY, kGostKey, "GOST public key");
                 for (CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT}) {
                   unsigned char buf[512];
                   CK_ATTRIBUTE a{type, buf, sizeof buf};
                   char call[80];
                   std::snprintf(call, sizeof call, "C_GetAttributeValue(GOST public key, 0x%lx)",
                                 static_cast<unsigned long>(type));
                   // The refusal must be about the attribute not belonging to this kind of key,
                   // since the 512-byte buffer leaves no doubt about room.
                   r.expect(call, r.f->C_GetAttributeValue(r.s1, pub.handle, &a, 1), {CKR_ATTRIBUTE_TYPE_INVALID});
                 }
               }});
  t.push_back({"private keys are private", Start::User, kAll, [](Row& r) {
                 for (const auto& k : r.objects) {
                   if (k.cls != CKO_PRIVATE_KEY) continue;
                   CK_BBOOL priv = 0xEE;
                   CK_ATTRIBUTE a{CKA_PRIVATE, &priv, sizeof priv};
                   r.ok("C_GetAttributeValue(CKA_PRIVATE)", r.f->C_GetAttributeValue(r.s1, k.handle, &a, 1));
                   r.check(priv == CK_TRUE, "private key " + std::to_string(k.handle) + " has CKA_PRIVATE false");
                 }
               }});

  // ---------------------------------------------------------- visibility and writes
  t.push_back({"private objects only for the logged-in user", Start::Public, kAll, [](Row& r) {
                 std::vector<CK_OBJECT_HANDLE> all, publicOnes;
                 for (const auto& k : r.objects) {
                   all.push_back(k.handle);
                   if (k.cls != CKO_PRIVATE_KEY) publicOnes.push_back(k.handle);
                 }
                 // Without a private key both lists would be equal, and the comparisons below
                 // would pass without showing anything.
                 r.check(publicOnes.size() < all.size(), "setup: the token holds no private key");
                 // The vectors are compared as a whole, so the search must give the same handles
                 // in the same order as the logged-in one, just without the private keys.
                 r.check(r.search(r.s2) == publicOnes, "a search before the login did not find the public objects only");
                 const CK_OBJECT_HANDLE priv = r.rsaPrivate().handle;
                 CK_OBJECT_CLASS cls = 0;
                 CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
                 // Before the login the module must act as if the object did not exist, though its
                 // handle is right. Signing with the same handle is expected to name the missing
                 // login instead.
                 r.expect("C_GetAttributeValue(private key) before the login",
                          r.f->C_GetAttributeValue(r.s2, priv, &a, 1), {CKR_OBJECT_HANDLE_INVALID});
                 r.expect("C_SignInit/C_Sign before the login", r.sign(r.s2, priv), {CKR_USER_NOT_LOGGED_IN});
                 r.ok("C_Login", r.login(r.s1));
                 // The login was made on s1 and the search runs on s2, so this also shows that
                 // visibility follows the token's login.
                 r.check(r.search(r.s2) == all, "a search after the login did not find every object by its handle");
                 r.ok("C_GetAttributeValue(private key) after the login", r.f->C_GetAttributeValue(r.s2, priv, &a, 1));
                 r.ok("C_Logout", r.f->C_Logout(r.s1));
                 r.check(r.search(r.s1) == publicOnes, "a search after the logout found the private keys");
               }});
  t.push_back({"a read-only session writes no token object", Start::User, kAll, [](Row& r) {
                 // The user is logged in, so the read-only session is the one reason for a
                 // refusal.
                 r.expect("C_CreateObject(read-only)", r.store(r.s2, r.cert.data(), r.cert.size()),
                          {CKR_SESSION_READ_ONLY});
                 // Tried on all objects and for all families: also a token that cannot delete must
                 // give the read-only session as its reason. expect throws at the first wrong
                 // answer, so no further object is tried after one was accepted.
                 for (const auto& k : r.objects)
                   r.expect("C_DestroyObject(read-only)", r.f->C_DestroyObject(r.s2, k.handle), {CKR_SESSION_READ_ONLY});
                 r.check(r.search(r.s2).size() == r.objects.size(), "the token's objects changed");
               }});
  t.push_back({"key-pair templates the token cannot honour", Start::User, kAll, [](Row& r) {
                 CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
                 CK_KEY_TYPE ec = CKK_EC;
                 CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
                 unsigned char keySet = 0x88;
                 const struct {
                   const char* name;
                   CK_ATTRIBUTE pub, priv;
                   CK_RV rv;
                 } cases[] = {
                     {"public CKA_TOKEN false", {CKA_TOKEN, &no, 1}, {CKA_TOKEN, &yes, 1}, CKR_ATTRIBUTE_VALUE_INVALID},
                     {"private CKA_TOKEN false", {CKA_TOKEN, &yes, 1}, {CKA_TOKEN, &no, 1}, CKR_ATTRIBUTE_VALUE_INVALID},
                     {"CKK_EC with RSA", {CKA_KEY_TYPE, &ec, sizeof ec}, {CKA_TOKEN, &yes, 1}, CKR_TEMPLATE_INCONSISTENT},
                     {"private class in the public template", {CKA_CLASS, &privClass, sizeof privClass},
                      {CKA_TOKEN, &yes, 1}, CKR_TEMPLATE_INCONSISTENT},
                     {"public class in the private template", {CKA_TOKEN, &yes, 1},
                      {CKA_CLASS, &pubClass, sizeof pubClass}, CKR_TEMPLATE_INCONSISTENT},
                 };
                 for (const auto& c : cases) {
                   // The bad attribute comes first and the CKA_ID second, so the count n alone
                   // decides whether the ID is sent: 2 for the identity card and 1 for the others.
                   CK_ATTRIBUTE pub[] = {c.pub, {CKA_ID, &keySet, 1}}, priv[] = {c.priv, {CKA_ID, &keySet, 1}};
                   const CK_ULONG n = r.family == kIdc ? 2 : 1;
                   CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
                   CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
                   // No template states CKA_MODULUS_BITS, so the module has to report the
                   // attribute it cannot honour and not the missing one. A false CKA_TOKEN is an
                   // invalid value, while a wrong class or key type contradicts the call and is
                   // inconsistent.
                   r.expect(std::string("C_GenerateKeyPair(") + c.name + ")",
                            r.f->C_GenerateKeyPair(r.s1, &mech, pub, n, priv, n, &hPub, &hPriv), {c.rv});
                 }
                 r.check(r.search(r.s1).size() == r.objects.size(), "the token's objects changed");
               }});
  t.push_back({"values that are no certificate are not stored", Start::User, kAll, [](Row& r) {
                 const std::vector<unsigned char> before = r.certificateValue(r.s1);
                 std::vector<unsigned char> longer = r.cert;
                 longer.push_back(0);
                 // Nothing, a single zero byte, 4096 zero bytes, the certificate with one byte too
                 // many and with one byte too few. The last two require the module to compare the
                 // length stated inside the DER data with the length it was given.
                 const std::vector<std::vector<unsigned char>> values = {
                     {}, {0x00}, std::vector<unsigned char>(4096, 0x00), longer,
                     std::vector<unsigned char>(r.cert.begin(), r.cert.end() - 1)};
                 for (const auto& v : values)
                   r.expect("C_CreateObject(" + std::to_string(v.size()) + " bytes)",
                            r.store(r.s1, v.empty() ? nullptr : v.data(), v.size()), {CKR_ATTRIBUTE_VALUE_INVALID});
                 // The value is read again because a refusal alone does not show that the old
                 // certificate survived.
                 r.check(r.certificateValue(r.s1) == before, "the stored certificate changed");
               }});
  // Stores the row's certificate: the token changes.
  t.push_back({"a search with a certificate stored in between", Start::User, kAll, [](Row& r) {
                 // A session of its own for writing, since s1 has the search open while the
                 // certificate is stored.
                 const CK_SESSION_HANDLE writer = r.open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
                 const std::vector<CK_OBJECT_HANDLE> found =
                     r.search(r.s1, [&] { r.ok("C_CreateObject", r.store(writer, r.cert.data(), r.cert.size())); });
                 // Sorted in a copy because adjacent_find sees only neighbours. found itself stays
                 // as the module gave it.
                 std::vector<CK_OBJECT_HANDLE> sorted = found, expected;
                 std::sort(sorted.begin(), sorted.end());
                 r.check(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end(), "a handle came out twice");
                 // Every handle from before the store must turn up, the certificate's included,
                 // while further ones are allowed, as storing may or may not add an object.
                 for (const auto& k : r.objects) expected.push_back(k.handle);
                 for (CK_OBJECT_HANDLE h : expected)
                   r.check(std::find(found.begin(), found.end(), h) != found.end(),
                           "object " + std::to_string(h) + " was on the token all along and not found");
                 // Read through the certificate handle that discover recorded, so the new value
                 // has to show under the old handle.
                 r.check(r.certificateValue(r.s1) == r.cert, "the stored certificate is not the one stored");
               }});

  // ---------------------------------------------------------- key generation
  // Last: on a module that takes the size, it makes a key and changes the token.
  t.push_back({"key size the token does not make", Start::User, kAll, [](Row& r) {
                 // 12345 is not even a multiple of 8. The module may object to the size as such or
                 // to the attribute's value; any other answer fails the case.
                 r.expect("C_GenerateKeyPair(12345 bits)", r.generate(r.s1, 12345),
                          {CKR_KEY_SIZE_RANGE, CKR_ATTRIBUTE_VALUE_INVALID});
               }});
  return t;
}

// Walks through the states in their order and returns at the one asked for. The result is true at
// every exit, and trouble comes as Failed with a "setup:" text or the helper's own label. discover
// must run before s1 and s2 are opened, so that its login and logout are over when they start.
bool arrive(Row& r, Start start) {
  if (start == Start::Uninitialized) return true;
  r.ok("setup: C_Initialize", r.f->C_Initialize(nullptr));
  if (start == Start::Initialized) return true;
  r.slotList();
  r.discover();
  r.s1 = r.open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
  r.s2 = r.open();
  if (start == Start::User) r.ok("setup: C_Login(s1)", r.login(r.s1));
  return true;
}

// The names are matched exactly, in lower case. 0 stands for an unknown name, and main treats it
// like a missing option.
unsigned familyOf(const std::string& name) {
  if (name == "idc") return kIdc;
  if (name == "kaztoken") return kKazToken;
  if (name == "jacarta") return kJaCarta;
  if (name == "et72k") return kEt72k;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string module, pin, certPath, only;
  unsigned family = 0;
  CK_SLOT_ID slot = 0;
  // Options come in pairs of name and value. An unknown name is passed over with its value, and a
  // last name without a value is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--module") module = val;
    else if (opt == "--slot") slot = std::stoul(val);
    else if (opt == "--family") family = familyOf(val);
    else if (opt == "--pin") pin = val;
    else if (opt == "--cert") certPath = val;
    else if (opt == "--only") only = val;
  }
  if (module.empty() || !family || pin.empty() || certPath.empty()) {
    std::fprintf(stderr,
                 "usage: %s --module SO --slot N --family idc|kaztoken|jacarta|et72k --pin PIN --cert DER [--only ROW]\n",
                 argv[0]);
    return 2;
  }
  std::ifstream in(certPath, std::ios::binary);
  std::vector<unsigned char> cert((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that is missing and one that is empty both give an empty vector, so one test covers
  // both. The "values that are no certificate" case also needs at least one byte here, as it cuts
  // off the last one.
  if (cert.empty()) {
    std::fprintf(stderr, "cannot read %s\n", certPath.c_str());
    return 2;
  }
  // RTLD_NOW resolves all symbols at once, so an unresolved one shows here and not in the middle
  // of a case. RTLD_LOCAL keeps the module's symbols from serving other libraries. It stays loaded
  // until the program ends, because the function list points into it.
  void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  // The one function looked up by name; everything else goes through the table it returns. PKCS#11
  // allows this call before C_Initialize, which the cases with Start::Uninitialized depend on.
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (!getList || getList(&f) != CKR_OK || !f) {
    std::fprintf(stderr, "no function list from %s\n", module.c_str());
    return 2;
  }

  int failed = 0;
  for (const Case& c : cases()) {
    if (!(c.families & family) || (!only.empty() && only != c.name)) continue;
    // A new Row each time, so no session handle or object from an earlier case can be used by
    // mistake.
    Row r(f, slot, family, pin, cert);
    try {
      // Inside the try block, so that a failed setup counts as a failure of this case and the run
      // goes on with the next.
      arrive(r, c.start);
      c.run(r);
      std::printf("ok %s\n", c.name);
    } catch (const Failed& e) {
      std::printf("FAIL %s: %s\n", c.name, e.what.c_str());
      ++failed;
    }
    // Pushes the line out before the next call into the module, so that the results so far are
    // kept if the module crashes the process.
    std::fflush(stdout);
    // The next row starts from nothing; a module left initialised by a
    // failed finalisation shows in that row's setup.
    f->C_Finalize(nullptr);
  }
  return failed ? 1 : 0;
}
