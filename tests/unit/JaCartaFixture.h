// In-process fixture for the JaCarta driver: one reader holding the
// simulated token, the module initialised and its slots read.
#pragma once

#include "AppletFixture.h"
#include "sim/JaCartaSim.h"

namespace jacarta {

using namespace applettest;
using sim::JaCartaSim;

// 00 A4 04 00 0C, A0 00 "brisomant" 00
const Bytes kSelect{0x00, 0xA4, 0x04, 0x00, 0x0C, 0xA0, 0x00, 'b', 'r', 'i', 's', 'o', 'm', 'a', 'n', 't', 0x00};
inline Bytes verifyCmd(const std::string &pin) { return apdu({0x80, 0x10, 0x21, 0x00}, text(pin)); }
inline Bytes probeCmd(const Bytes &name, uint8_t t) {
    return apdu({0x80, 0x12, 0x24, 0x00}, cat({named(name), {0x00, t}}));
}
inline Bytes randomCmd(uint16_t n) { return {0x80, 0x14, 0x31, 0x00, 0x02, uint8_t(n >> 8), uint8_t(n)}; }

// What an enumeration of these containers sends, and nothing else.
inline std::vector<Sent> enumeration(const std::vector<Bytes> &names) {
    std::vector<Sent> out{{kCount, 4}};
    for (size_t i = 0; i < names.size(); ++i) {
        out.push_back({nameCmd(uint8_t(i)), 1026});
        for (uint8_t t = 0; t < 4; ++t) out.push_back({probeCmd(names[i], t), 258});
    }
    return out;
}

class JCTest : public AppletTest<JaCartaSim> {
protected:
    JCTest() : AppletTest(2, "JaCarta Reader 1") {}
};

// Records of the standard token, in table order.
enum Standard : CK_OBJECT_HANDLE { kCert = 1, kRsaPub, kRsaPriv, kGostPriv, kGostPub };

}  // namespace jacarta
