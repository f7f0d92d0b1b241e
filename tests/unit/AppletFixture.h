// In-process fixture for the drivers of the applet family (eToken 72K,
// JaCarta): one reader holding a simulated token, the module initialised
// and its slots read, and the APDU helpers their tests share.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/AppletSim.h"
#include "support/GzipValue.h"
#include "support/TokenFixture.h"
#include "tokens/VORT_PKCS11_Tokens.h"

namespace applettest {

using namespace tokentest;
using gzipvalue::valueCompressingTo;

const std::string kPin = "12345678";

// CLA INS P1 P2, then Lc and data.
inline Bytes apdu(Bytes header, const Bytes &data) {
    header.push_back(uint8_t(data.size()));
    return cat({header, data});
}
// CLA INS P1 P2, then the extended Lc 00 LcH LcL and data.
inline Bytes extendedApdu(Bytes header, const Bytes &data) {
    return cat({header, {0x00, uint8_t(data.size() >> 8), uint8_t(data.size())}, data});
}
inline Bytes named(const Bytes &name) { return cat({{0x00, uint8_t(name.size())}, name}); }
// The 256-byte PKCS#1 v1.5 type 1 block of the data.
inline Bytes type1Block(const Bytes &data) {
    Bytes block{0x00, 0x01};
    block.resize(256 - data.size() - 1, 0xFF);
    block.push_back(0x00);
    return cat({block, data});
}

const Bytes kInitVars{0x80, 0x15, 0x20, 0x00, 0x00};
const Bytes kCount{0x80, 0x12, 0x22, 0x00, 0x00};
inline Bytes nameCmd(uint8_t i) { return {0x80, 0x12, 0x21, 0x00, 0x02, 0x00, i}; }

// A simulator of the standard layout, driven with raw APDUs.
template <class Sim>
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { card = Sim::standard(); }

    Bytes send(const Bytes &cmd) { return card->process(cmd); }
    uint16_t run(const Bytes &cmd) { return status(send(cmd)); }
    const Bytes &rsaName() { return card->containers()[0].name; }
    const Bytes &gostName() { return card->containers()[1].name; }

    std::unique_ptr<Sim> card;
};

// Sim is the family's simulator; the token lies in the family's slot.
template <class Sim>
class AppletTest : public tokentest::TokenTest {
protected:
    AppletTest(CK_SLOT_ID slot, std::string readerName)
        : TokenTest(slot, kPin), kSlot(slot), readerName_(std::move(readerName)) {}

    void SetUp() override {
        TokenTest::SetUp();
        card = std::make_shared<Tweakable<Sim>>();
        Sim::layOutStandard(*card);
        insert(readerName_, card);
    }

    // Fails the n-th command the card receives from now with status s.
    void failCommand(unsigned n, uint16_t s) { card->failNth(n, s); }

    const Bytes &containerName(size_t i) const { return card->containers()[i].name; }

    // With a buffer of sig's size (resized to the signature), or without one
    // (sig resized to the length reported).
    CK_RV sign(CK_SESSION_HANDLE h, Bytes data, Bytes &sig, bool withBuffer = true) {
        CK_ULONG len = withBuffer ? CK_ULONG(sig.size()) : 0;
        CK_RV rv = p11->C_Sign(h, data.data(), CK_ULONG(data.size()), withBuffer ? sig.data() : nullptr, &len);
        if (!withBuffer || rv == CKR_OK) sig.resize(len);
        return rv;
    }
    // C_CreateObject of a certificate template; the handle it hands out in *handle.
    CK_RV store(CK_SESSION_HANDLE h, const Bytes &value, std::optional<Bytes> id, std::optional<std::string> label = {},
                CK_OBJECT_HANDLE *handle = nullptr) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_BBOOL yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &cls, sizeof cls},
                                    {CKA_TOKEN, &yes, sizeof yes},
                                    {CKA_VALUE, const_cast<uint8_t *>(value.data()), CK_ULONG(value.size())}};
        if (id) t.push_back({CKA_ID, id->data(), CK_ULONG(id->size())});
        if (label) t.push_back({CKA_LABEL, label->data(), CK_ULONG(label->size())});
        CK_OBJECT_HANDLE out = 0x77;
        CK_RV rv = p11->C_CreateObject(h, t.data(), CK_ULONG(t.size()), &out);
        if (handle) *handle = out;
        return rv;
    }
    // The records of a generated GOST pair in the container of this name,
    // and a signature with its private key.
    void expectNewGostPair(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE priv, const Bytes &name) {
        ASSERT_NE(card->find(name), nullptr);
        EXPECT_EQ(object(priv).objClass, CKO_PRIVATE_KEY);
        EXPECT_EQ(object(pub).objClass, CKO_PUBLIC_KEY);
        EXPECT_EQ(Bytes(object(pub).name, object(pub).name + object(pub).nameLen), name);
        EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(pub).keyType, CKK_VORT_GOST);
        Bytes data{0x0A, 0x0B}, sig(64);
        ASSERT_EQ(signInit(h, CKM_VORT_GOST_SIGN, priv), CKR_OK);
        ASSERT_EQ(sign(h, data, sig), CKR_OK);
        EXPECT_EQ(sig, sim::AppletSim::gostSignature(*card->find(name)->gostPrivate, data));
    }
    // The same for an RSA pair: its private key follows the public one and
    // signs verifiably.
    void expectNewRsaPair(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE priv, const Bytes &name) {
        ASSERT_NE(card->find(name), nullptr);
        EXPECT_EQ(priv, pub + 1);
        Bytes data = pattern(32), sig(256);
        ASSERT_EQ(signInit(h, CKM_RSA_PKCS, priv), CKR_OK);
        ASSERT_EQ(sign(h, data, sig), CKR_OK);
        EXPECT_TRUE(sim::AppletSim::rsaVerify(*card->find(name)->rsaKey, data, sig));
    }
    static Bytes pattern(size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + 1);
        return b;
    }

    const CK_SLOT_ID kSlot;
    std::shared_ptr<Tweakable<Sim>> card;

private:
    std::string readerName_;
};

}  // namespace applettest
