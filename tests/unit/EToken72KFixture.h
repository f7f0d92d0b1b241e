// In-process fixture for the eToken 72K driver: one reader holding the
// simulated token, the module initialised and its slots read.
#pragma once

#include "AppletFixture.h"
#include "sim/EToken72KSim.h"

namespace et72k {

using namespace applettest;
using sim::EToken72KSim;

const Bytes kSelect{0x00, 0xA4, 0x04, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0};
const Bytes kSerial{0x80, 0x15, 0x10, 0x00, 0x00};
inline Bytes probeCmd(const Bytes &name, uint8_t t) {
    return apdu({0x80, 0x12, 0x44, 0x00}, cat({named(name), {0x00, t}}));
}

class ET72KTest : public AppletTest<EToken72KSim> {
protected:
    ET72KTest() : AppletTest(3, "eToken Reader 1") {}
};

// Records of the standard token, in table order.
enum Standard : CK_OBJECT_HANDLE { kCert = 1, kRsaPub, kRsaPriv, kGostPriv, kGostPub };

}  // namespace et72k
