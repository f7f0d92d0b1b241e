// In-process fixture for the eToken 72K driver: one reader holding the
// simulated token, the module initialised and its slots read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/EToken72KSim.h"
#include "support/Module.h"
#include "tokens/VORT_PKCS11_Tokens.h"

CK_RV fSelectAppletET72K(CK_SESSION_HANDLE hSession);

namespace et72k {

using sim::Bytes;
using sim::EToken72KSim;

constexpr CK_SLOT_ID kSlot = 3;
const std::string kPin = "12345678";

// The simulator with a hook that may answer a command in its place.
class TweakableSim : public EToken72KSim {
public:
    std::function<std::optional<Bytes>(const Bytes &)> tweak;

protected:
    Bytes handle(std::span<const uint8_t> apdu) override {
        if (tweak)
            if (auto r = tweak(Bytes(apdu.begin(), apdu.end()))) return *r;
        return EToken72KSim::handle(apdu);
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
inline Bytes named(const Bytes &name) { return cat({{0x00, uint8_t(name.size())}, name}); }
inline Bytes sw(uint16_t s) { return {uint8_t(s >> 8), uint8_t(s)}; }
inline bool startsWith(const Bytes &b, const Bytes &prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

const Bytes kSelect{0x00, 0xA4, 0x04, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0};
const Bytes kInitVars{0x80, 0x15, 0x20, 0x00, 0x00};
const Bytes kSerial{0x80, 0x15, 0x10, 0x00, 0x00};
const Bytes kCount{0x80, 0x12, 0x22, 0x00, 0x00};
inline Bytes nameCmd(uint8_t i) { return {0x80, 0x12, 0x21, 0x00, 0x02, 0x00, i}; }
inline Bytes probeCmd(const Bytes &name, uint8_t t) {
    return apdu({0x80, 0x12, 0x44, 0x00}, cat({named(name), {0x00, t}}));
}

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

class ET72KTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        card = std::make_shared<TweakableSim>();
        EToken72KSim::layOutStandard(*card);
        reader = fakepcsc::addReader("eToken Reader 1", card);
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

    std::shared_ptr<TweakableSim> card;
    size_t reader = 0;
};

// Records of the standard token, in table order.
enum Standard : CK_OBJECT_HANDLE { kCert = 1, kRsaPub, kRsaPriv, kGostPriv, kGostPub };

}  // namespace et72k
