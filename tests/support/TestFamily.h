// A token family for core tests: put into VORTFamilies[type], it enumerates
// a table of objects, gives the replies a test sets and counts its calls.
// Every operation sends one command APDU of its own (CLA 0xA0 + type, the
// INS below) through the core's exchange, so the APDU log shows which
// family's commands reached which card.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/VORT_PKCS11.h"
#include "sim/Card.h"

namespace testfamily {

enum Ins : uint8_t {
    INS_LOGIN = 0x20,
    INS_LOGOUT = 0x21,
    INS_ENUMERATE = 0x30,
    INS_CREATE = 0x31,
    INS_DESTROY = 0x32,
    INS_GENERATE = 0x33,
    INS_SIGN = 0x2A,
    INS_RANDOM = 0x84,
    INS_PUBLIC_KEY = 0x40,
    INS_CERTIFICATE = 0x41,
    INS_SET_PIN = 0x24,
};

// One object the family enumerates; class 0 is a position it leaves empty.
struct Object {
    CK_OBJECT_CLASS cls = 0;
    std::string label;
    uint8_t id = 0;
    CK_BBOOL priv = CK_FALSE;
    CK_KEY_TYPE keyType = CKK_RSA;
    // What a lazy load reads from the card: the certificate's fields, or the
    // public key's modulus (RSA) or value (GOST).
    sim::Bytes value, issuer, serial, subject, modulus;
    CK_DATE start{}, end{};
    bool loadFails = false;
};

Object certificate(std::string label, uint8_t id, sim::Bytes value, sim::Bytes issuer = {},
                   sim::Bytes serial = {}, sim::Bytes subject = {});
Object publicKey(std::string label, uint8_t id, sim::Bytes modulus, CK_KEY_TYPE keyType = CKK_RSA);
Object privateKey(std::string label, uint8_t id, CK_KEY_TYPE keyType = CKK_RSA);

struct Family {
    CK_ULONG type = 0;
    std::vector<Object> objects;    // what the card holds
    std::vector<Object> enumerated;  // what the last enumeration put into the table

    // Results the operations give (0 = success).
    CK_RV loginResult = CKR_OK;
    CK_RV logoutResult = CKR_OK;
    CK_RV objectsInitResult = OBJINIT_OK;
    CK_RV createResult = CKR_OK;
    CK_RV destroyResult = CKR_OK;
    CK_RV generateResult = CKR_OK;
    CK_RV signResult = CKR_OK;
    CK_RV randomResult = CKR_OK;
    CK_RV setPinResult = CKR_OK;
    CK_ULONG signatureLen = 128;
    // Where a stored certificate goes among the objects (the end by default).
    size_t createAt = SIZE_MAX;

    // Calls by operation name ("Login", "ObjectsInit", "Sign", ...).
    std::map<std::string, unsigned> calls;
    std::map<CK_OBJECT_HANDLE, unsigned> certLoads, publicKeyLoads;
    CK_ULONG lastLoginCode = 0;
    CK_OBJECT_HANDLE signKey = 0;

    unsigned count(const std::string &op) const {
        auto it = calls.find(op);
        return it == calls.end() ? 0 : it->second;
    }
};

// Puts the family into VORTFamilies[type] (fresh state) and returns it.
Family &install(CK_ULONG type);
Family &family(CK_ULONG type);

// The byte every command of a family's type starts with.
inline uint8_t cla(CK_ULONG type) { return uint8_t(0xA0 + type); }

// A card recognised by its ATR; answers 90 00 to everything unless replies
// are queued, and keeps the commands it received.
class ScriptCard : public sim::Card {
public:
    explicit ScriptCard(sim::Bytes atr, unsigned long protocol = 2) : atr_(std::move(atr)), proto_(protocol) {}
    sim::Bytes atr() const override { return atr_; }
    unsigned long protocol() const override { return proto_; }

    void queue(std::vector<sim::Bytes> replies);
    std::vector<sim::Bytes> received;

protected:
    sim::Bytes handle(std::span<const uint8_t> apdu) override;

private:
    sim::Bytes atr_;
    unsigned long proto_;
    std::vector<sim::Bytes> replies_;
};

// The ATR a card of the type needs to fill that family's slot.
const sim::Bytes &atrOf(CK_ULONG type);
// The slot the type fills (0 identity card, 1 KAZTOKEN, 2 JaCarta, 3 eToken 72K).
CK_SLOT_ID slotOf(CK_ULONG type);

}  // namespace testfamily
