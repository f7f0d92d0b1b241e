// In-process fixture for the identity card driver: one reader holding the
// simulated card, the module initialised and its slots read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/IdCardSim.h"
#include "sim/SimCrypto.h"
#include "sim/SimRsa.h"
#include "support/TokenFixture.h"
#include "tokens/VORT_PKCS11_Tokens.h"

extern char Alias1[50];
extern char Alias2[50];
CK_ULONG VORT_SetAliasesIDC(CK_SESSION_HANDLE hSession);
CK_ULONG VORT_WriteAliasIDC(CK_SESSION_HANDLE hSession, uint8_t keyReference);
CK_ULONG VORT_WriteBinaryIDC(CK_SESSION_HANDLE hSession, const uint8_t *buffer, uint16_t offset,
                             uint16_t length);

namespace idc {

using namespace tokentest;
using sim::IdCardSim;

constexpr CK_SLOT_ID kSlot = 0;
const std::string kPin = "1234";

// The simulator with a hook that may answer a command in its place, and its
// T=0 announcement open to the tests.
class TweakableSim : public Tweakable<IdCardSim> {
public:
    using IdCardSim::announce;
};

// The card commands of the family.
const Bytes kSelectMaster{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
const Bytes kSelectCertDir{0x00, 0xA4, 0x01, 0x0C, 0x02, 0x08, 0x01};
const Bytes kSelectKeyDir{0x00, 0xA4, 0x01, 0x0C, 0x02, 0x01, 0x01};
const Bytes kGetCardData{0x00, 0xCA, 0xDF, 0x01, 0x09};
const Bytes kReadLength{0x00, 0xB0, 0x00, 0x00, 0x02};
inline Bytes selectCertFile(size_t set) { return {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, uint8_t(set + 1)}; }
inline Bytes readBody(size_t offset, uint8_t n) {
    return {0x00, 0xB0, uint8_t(offset >> 8), uint8_t(offset), n};
}
inline Bytes publicKeyQuery(size_t set) {
    return {0x00, 0xCB, 0x3F, 0xFF, 0x0B, 0x4D, 0x09, 0xFF, 0xA0, uint8_t(0x07 + set), 0x05, 0x7F, 0x49, 0x02, 0x81, 0x00};
}
inline Bytes getResponse(uint8_t le) { return {0x00, 0xC0, 0x00, 0x00, le}; }
inline Bytes update(size_t offset, const Bytes &data) {
    return cat({{0x00, 0xD6, uint8_t(offset >> 8), uint8_t(offset), uint8_t(data.size())}, data});
}
inline Bytes verify(const Bytes &block) { return cat({{0x00, 0x20, 0x00, 0x02, 0x08}, block}); }
inline Bytes generate(uint8_t ref) { return {0x00, 0x46, 0x02, 0x00, 0x05, 0xA4, 0x03, 0x84, 0x01, ref}; }
inline Bytes setEnvironment(uint8_t ref) {
    return {0x00, 0x22, 0x41, 0xA4, 0x09, 0x95, 0x01, 0x40, 0x84, 0x01, ref, 0x80, 0x01, 0x02};
}
inline Bytes authenticate(const Bytes &data) {
    return cat({{0x00, 0x88, 0x02, 0x00, uint8_t(data.size())}, data});
}
inline uint8_t keyReference(size_t set) { return IdCardSim::kKeyReference[set]; }

// The T=0 fetch of an announced reply of n data bytes: GET RESPONSE with
// 256 bytes at a time, then the rest.
inline Trace fetch(size_t n) {
    Trace out;
    for (; n > 256; n -= 256) out.push_back({getResponse(0x00), 258});
    out.push_back({getResponse(uint8_t(n)), static_cast<unsigned long>(n + 2)});
    return out;
}

class IdCardTest : public TokenTest {
protected:
    IdCardTest() : TokenTest(kSlot, kPin) {}

    void SetUp() override {
        TokenTest::SetUp();
        card = std::make_shared<TweakableSim>();
        IdCardSim::layOutStandard(*card);
        insert("IDCard Reader 0", card);
    }

    // Rebuilds the object table now (marked as after a write, then a search).
    void reenumerate(CK_SESSION_HANDLE h) {
        rereadTable();
        findAll(h);
    }
    CK_STATE state(CK_SESSION_HANDLE h) {
        CK_SESSION_INFO info{};
        EXPECT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }
    // Fails the n-th command the card receives from now with status s.
    void failCommand(unsigned n, uint16_t s) { card->failNth(n, s); }

    // Handles of the entries that hold an object.
    std::vector<CK_OBJECT_HANDLE> present() const {
        std::vector<CK_OBJECT_HANDLE> out;
        for (CK_ULONG i = 0; VORTObj && i < ulObjCount; ++i)
            if (VORTObj[i].hObject != OBJECT_HANDLE_UNUSED) out.push_back(VORTObj[i].hObject);
        return out;
    }

    // What one key set's certificate reading sends, for the body the card
    // holds now.
    Trace certificateReads(size_t set) const {
        Trace out{{kSelectMaster, 2}, {kSelectCertDir, 2}, {selectCertFile(set), 2}, {kReadLength, 4}};
        const size_t n = card->certificateBody(set).size();
        for (size_t i = 0; i < n / 256; ++i) out.push_back({readBody(i * 256 + 2, 0x00), 258});
        if (n % 256) out.push_back({readBody(n / 256 * 256 + 2, uint8_t(n % 256)), static_cast<unsigned long>(n % 256 + 2)});
        return out;
    }
    // What one key set's public-key reading sends, for the key the card holds now.
    Trace keyReads(size_t set) const {
        Trace out{{kSelectMaster, 2}, {kSelectKeyDir, 2}, {publicKeyQuery(set), 258}};
        const auto &key = card->keySet(set).rsaKey;
        return out + fetch(key ? IdCardSim::publicKeyReply(0x07, *key).size() : IdCardSim::noKeyReply().size());
    }
    Trace enumeration() const {
        return Trace{{kSelectMaster, 2}, {kGetCardData, 11}} + certificateReads(0) + keyReads(0) +
               certificateReads(1) + keyReads(1);
    }

    std::shared_ptr<TweakableSim> card;
};

// The six fixed handles.
enum Handle : CK_OBJECT_HANDLE { kCert1 = 1, kPub1, kPriv1, kCert2, kPub2, kPriv2 };

// "RSA1" / "RSA2" and the standard card data in upper-case hexadecimal.
const std::string kAlias1 = "RSA1031415926535897932";
const std::string kAlias2 = "RSA2031415926535897932";

}  // namespace idc
