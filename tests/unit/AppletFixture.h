// In-process fixture for the drivers of the applet family (eToken 72K,
// JaCarta): one reader holding a simulated token, the module initialised
// and its slots read, and the APDU helpers their tests share.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "certutil/Gzip.h"
#include "sim/AppletSim.h"
#include "support/Module.h"
#include "tokens/VORT_PKCS11_Tokens.h"

namespace applettest {

using sim::Bytes;

const std::string kPin = "12345678";

// A simulator with a hook that may answer a command in its place.
template <class Sim>
class Tweakable : public Sim {
public:
    std::function<std::optional<Bytes>(const Bytes &)> tweak;

protected:
    Bytes handle(std::span<const uint8_t> apdu) override {
        if (tweak)
            if (auto r = tweak(Bytes(apdu.begin(), apdu.end()))) return *r;
        return Sim::handle(apdu);
    }
};

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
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
inline Bytes sw(uint16_t s) { return {uint8_t(s >> 8), uint8_t(s)}; }
inline bool startsWith(const Bytes &b, const Bytes &prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}
// The 256-byte PKCS#1 v1.5 type 1 block of the data.
inline Bytes type1Block(const Bytes &data) {
    Bytes block{0x00, 0x01};
    block.resize(256 - data.size() - 1, 0xFF);
    block.push_back(0x00);
    return cat({block, data});
}
inline Bytes pinBytes(const std::string &pin) { return Bytes(pin.begin(), pin.end()); }
// The number logged with the first line of this text, if there is one.
inline std::optional<unsigned long> loggedNumber(const std::string &text) {
    for (auto &l : debuglog::lines())
        if (l.text == text) return l.number;
    return std::nullopt;
}

const Bytes kInitVars{0x80, 0x15, 0x20, 0x00, 0x00};
const Bytes kCount{0x80, 0x12, 0x22, 0x00, 0x00};
inline Bytes nameCmd(uint8_t i) { return {0x80, 0x12, 0x21, 0x00, 0x02, 0x00, i}; }

// One command as sent, with the reply capacity the module allowed.
struct Sent {
    Bytes command;
    unsigned long capacity;
    bool operator==(const Sent &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const Sent &s) {
    for (uint8_t b : s.command) os << std::hex << (b >> 4) << (b & 15) << ' ';
    return os << "(capacity " << std::dec << s.capacity << ")";
}

inline uint16_t status(const Bytes &reply) {
    return reply.size() < 2 ? 0 : uint16_t(reply[reply.size() - 2] << 8 | reply.back());
}
inline Bytes dataOf(const Bytes &reply) { return reply.size() < 2 ? Bytes{} : Bytes(reply.begin(), reply.end() - 2); }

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
class AppletTest : public ModuleTest {
protected:
    AppletTest(CK_SLOT_ID slot, std::string readerName) : kSlot(slot), readerName_(std::move(readerName)) {}

    void SetUp() override {
        ModuleTest::SetUp();
        card = std::make_shared<Tweakable<Sim>>();
        Sim::layOutStandard(*card);
        reader = fakepcsc::addReader(readerName_, card);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        refresh();
    }

    // A slot-list query: refreshes the slots and marks the table stale.
    void refresh() {
        CK_ULONG n = 0;
        ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    }
    CK_RV openRv(CK_SESSION_HANDLE &h, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        return p11->C_OpenSession(kSlot, flags, nullptr, nullptr, &h);
    }
    CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(openRv(h, flags), CKR_OK);
        return h;
    }
    CK_RV login(CK_SESSION_HANDLE h, const std::string &pin = kPin) {
        return p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data())),
                            CK_ULONG(pin.size()));
    }
    CK_SESSION_HANDLE openLoggedIn() {
        CK_SESSION_HANDLE h = open();
        EXPECT_EQ(login(h), CKR_OK);
        return h;
    }
    CK_RV setPin(CK_SESSION_HANDLE h, std::string oldPin, std::string newPin) {
        return p11->C_SetPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(oldPin.data()), CK_ULONG(oldPin.size()),
                             reinterpret_cast<CK_UTF8CHAR_PTR>(newPin.data()), CK_ULONG(newPin.size()));
    }

    void clearLog() { fakepcsc::clearApduLog(); }
    std::vector<Sent> sent() const {
        std::vector<Sent> out;
        for (auto &r : fakepcsc::apduLog()) out.push_back({r.command, r.capacity});
        return out;
    }
    std::vector<Bytes> commands() const {
        std::vector<Bytes> out;
        for (auto &r : fakepcsc::apduLog()) out.push_back(r.command);
        return out;
    }
    size_t traffic() const { return fakepcsc::apduLog().size(); }
    // Fails the n-th command the card receives from now with status s.
    void failCommand(unsigned n, uint16_t s) { card->failNth(n, s); }

    const Bytes &containerName(size_t i) const { return card->containers()[i].name; }

    // The value of one attribute (empty when it is not served).
    Bytes attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (p11->C_GetAttributeValue(h, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        if (p11->C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return {};
        v.resize(a.ulValueLen);
        return v;
    }

    std::vector<CK_OBJECT_HANDLE> findAll(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> templ = {}) {
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(p11->C_FindObjectsInit(h, templ.empty() ? nullptr : templ.data(), CK_ULONG(templ.size())), CKR_OK);
        CK_OBJECT_HANDLE buf[16];
        CK_ULONG n = 0;
        while (p11->C_FindObjects(h, buf, 16, &n) == CKR_OK && n > 0) out.insert(out.end(), buf, buf + n);
        EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
        return out;
    }

    const VORT_OBJECT &object(CK_OBJECT_HANDLE h) const { return VORTObj[h - 1]; }
    template <class T>
    T &attrs(CK_OBJECT_HANDLE h) const {
        return *static_cast<T *>(VORTObj[h - 1].pAttrs);
    }

    // Signing through the function table.
    CK_RV signInit(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mech{m, nullptr, 0};
        return p11->C_SignInit(h, &mech, key);
    }
    // With a buffer of sig's size (resized to the signature), or without one
    // (sig resized to the length reported).
    CK_RV sign(CK_SESSION_HANDLE h, Bytes data, Bytes &sig, bool withBuffer = true) {
        CK_ULONG len = withBuffer ? CK_ULONG(sig.size()) : 0;
        CK_RV rv = p11->C_Sign(h, data.data(), CK_ULONG(data.size()), withBuffer ? sig.data() : nullptr, &len);
        if (!withBuffer || rv == CKR_OK) sig.resize(len);
        return rv;
    }
    CK_RV generate(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE &pub, CK_OBJECT_HANDLE &priv) {
        CK_MECHANISM mech{m, nullptr, 0};
        return p11->C_GenerateKeyPair(h, &mech, nullptr, 0, nullptr, 0, &pub, &priv);
    }
    // C_CreateObject of a certificate template; the handle output is never written.
    CK_RV store(CK_SESSION_HANDLE h, const Bytes &value, std::optional<Bytes> id, std::optional<std::string> label = {}) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_BBOOL yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &cls, sizeof cls},
                                    {CKA_TOKEN, &yes, sizeof yes},
                                    {CKA_VALUE, const_cast<uint8_t *>(value.data()), CK_ULONG(value.size())}};
        if (id) t.push_back({CKA_ID, id->data(), CK_ULONG(id->size())});
        if (label) t.push_back({CKA_LABEL, label->data(), CK_ULONG(label->size())});
        CK_OBJECT_HANDLE out = 0x77;
        CK_RV rv = p11->C_CreateObject(h, t.data(), CK_ULONG(t.size()), &out);
        EXPECT_EQ(out, 0x77u);
        return rv;
    }
    static int32_t gzLen(const Bytes &v) {
        uint8_t out[4096];
        int32_t len = sizeof out;
        EXPECT_LE(gzip(v.data(), int32_t(v.size()), out, &len), 1);
        return len;
    }
    // A value whose gzip member has exactly n bytes.
    static Bytes valueCompressingTo(int32_t n) {
        uint32_t x = 12345;
        for (int32_t len = std::max(1, n - 64); len < n + 64; ++len)
            for (int attempt = 0; attempt < 50; ++attempt) {
                Bytes v(static_cast<size_t>(len));
                for (auto &b : v) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
                if (gzLen(v) == n) return v;
            }
        ADD_FAILURE() << "no value compresses to " << n;
        return {};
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
    size_t reader = 0;

private:
    std::string readerName_;
};

}  // namespace applettest
