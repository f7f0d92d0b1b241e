// In-process fixture for the KAZTOKEN driver: one reader holding the
// simulated token (T=1 or T=0), the module initialised and its slots read.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/KazTokenSim.h"
#include "sim/SimCrypto.h"
#include "sim/SimRsa.h"
#include "support/TokenFixture.h"
#include "tokens/VORT_PKCS11_KAZTOKEN.h"
#include "tokens/VORT_PKCS11_Tokens.h"

namespace kaztoken {

using namespace tokentest;
using sim::KazTokenSim;
using Protocol = KazTokenSim::Protocol;

constexpr CK_SLOT_ID kSlot = 1;
const std::string kPin = "12345678";
constexpr uint8_t kPub = KazTokenSim::kDirPublic, kPriv = KazTokenSim::kDirPrivate,
                  kCert = KazTokenSim::kDirCertificate;

using TweakableSim = Tweakable<KazTokenSim>;

inline Bytes gunzip(const Bytes &body) { return sim::gunzipMember(body).value_or(Bytes{}); }

// The commands of the token, T=1 form (t0 drops the trailing Le).
inline Bytes selectFile(uint8_t dir, uint8_t id, bool fcp, bool t0 = false) {
    Bytes b{0x00, 0xA4, 0x08, 0x04, 0x08, 0x10, 0x00, 0x10, 0x00, 0x60, dir, 0x00, id};
    if (fcp && !t0) b.push_back(0x00);
    return b;
}
const Bytes kSelectMapPath{0x00, 0xA4, 0x08, 0x04, 0x06, 0x10, 0x00, 0x10, 0x10, 0x10, 0x10};
const Bytes kSelectMapDir{0x00, 0xA4, 0x08, 0x04, 0x04, 0x10, 0x00, 0x10, 0x10};
const Bytes kSelectTop{0x00, 0xA4, 0x08, 0x04, 0x02, 0x10, 0x00};
const Bytes kSelectCertDir{0x00, 0xA4, 0x08, 0x04, 0x06, 0x10, 0x00, 0x10, 0x00, 0x60, 0x04};
const Bytes kDeleteMap{0x00, 0xE4, 0x00, 0x00, 0x02, 0x10, 0x10};
const Bytes kDeleteSelected{0x00, 0xE4, 0x00, 0x00};
const Bytes kLogout{0x80, 0x40, 0x00, 0x00};
const Bytes kCreateMapDir{0x00, 0xE0, 0x00, 0x00, 0x1F, 0x62, 0x1D, 0x82, 0x02, 0x38, 0x00, 0x80, 0x02,
                          0x00, 0x10, 0x83, 0x02, 0x10, 0x10, 0x86, 0x0F, 0x43, 0x02, 0x02, 0x00, 0x00,
                          0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
inline Bytes selectMapById(bool t0) {
    Bytes b{0x00, 0xA4, 0x00, 0x04, 0x02, 0x10, 0x10};
    if (!t0) b.push_back(0xFF);
    return b;
}
inline Bytes createEf(uint8_t f1, uint8_t f2, size_t size) {
    return {0x00, 0xE0, 0x00, 0x00, 0x1F, 0x62, 0x1D, 0x82, 0x02, 0x01, 0x00, 0x80, 0x02, uint8_t(size >> 8),
            uint8_t(size), 0x83, 0x02, f1, f2, 0x86, 0x0F, 0x42, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}
// A map image: the header and one entry per (ID, label).
inline Bytes mapImage(const std::vector<std::pair<uint8_t, std::string>> &entries) {
    Bytes b{0x01, 0x00, 0x00, 0x10};
    for (auto &[id, label] : entries) {
        b.push_back(id);
        b.insert(b.end(), label.begin(), label.end());
        b.push_back(0);
    }
    return b;
}
// A label of the generated form (32 lower-case hex characters) for ID i.
inline std::string hexLabel(unsigned i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%032x", i * 0x1111u);
    return buf;
}

// A command the card refuses (the n-th from now) and what the module makes of it.
struct Refusal {
    unsigned command;
    uint16_t status;
    CK_RV result;
    const char *text;
};

class KazTokenTest : public TokenTest {
protected:
    KazTokenTest() : TokenTest(kSlot, kPin) {}

    // The protocol the card runs; parameterised suites override it.
    virtual Protocol protocol() const { return Protocol::T1; }
    // The token's contents; the standard token unless a suite lays out its own.
    virtual void layOut(KazTokenSim &c) { KazTokenSim::layOutStandard(c); }

    void SetUp() override {
        TokenTest::SetUp();
        card = std::make_shared<TweakableSim>(protocol());
        layOut(*card);
        insert("KAZTOKEN Reader 0", card);
    }

    bool t0() const { return protocol() == Protocol::T0; }

    // The commands sent without the GET RESPONSE commands a T=0 card asks for.
    std::vector<Bytes> commandsWithoutGetResponse() const {
        std::vector<Bytes> out;
        for (auto &c : commands())
            if (!startsWith(c, {0x00, 0xC0, 0x00, 0x00})) out.push_back(c);
        return out;
    }
    void failCommand(unsigned n, uint16_t s) { card->failNth(n, s); }
    std::string labelOf(CK_OBJECT_HANDLE h) const { return object(h).label; }

    std::shared_ptr<TweakableSim> card;
};

// A suite run on both protocols.
class BothProtocols : public KazTokenTest, public ::testing::WithParamInterface<Protocol> {
protected:
    Protocol protocol() const override { return GetParam(); }
};
inline std::string protocolName(const ::testing::TestParamInfo<Protocol> &p) {
    return p.param == Protocol::T0 ? "T0" : "T1";
}
#define KAZTOKEN_BOTH_PROTOCOLS(Suite) \
    INSTANTIATE_TEST_SUITE_P(, Suite, ::testing::Values(Protocol::T0, Protocol::T1), protocolName)

// Records of the standard token, in table order.
enum Standard : CK_OBJECT_HANDLE { kRsaPub = 1, kRsaPriv, kRsaCert, kGostPriv, kGostPub };

}  // namespace kaztoken
