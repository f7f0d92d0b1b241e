// eToken 72K simulator: the applet with the eToken's command table, the
// card serial, and large data in 32-byte pieces (certificates both ways,
// the RSA signature block in, the RSA signature and modulus out).
#pragma once

#include <memory>

#include "AppletSim.h"
#include "SimRsa.h"

namespace sim {

class EToken72KSim : public AppletSim {
public:
    EToken72KSim();

    Bytes atr() const override;

    void setSerial(Bytes serialReply) { serial_ = std::move(serialReply); }
    // The signature block uploaded last (command 49).
    const std::array<uint8_t, 256> &uploadedBlock() const { return block_; }

    // A token as the factory hands it out: container "RSAKEY-00001" with an
    // RSA key pair and a certificate, container "GOSTKEY-0001" with a GOST pair.
    static std::unique_ptr<EToken72KSim> standard();
    static void layOutStandard(EToken72KSim &card);
    // The family's own built-in 2048-bit test key and a self-signed
    // certificate over it (six-attribute names, valid 150218093000Z to
    // 20500217093000Z); no other family's simulator holds this key.
    static Bytes testRsaKey() { return rsa::fixed("etoken72k").key; }
    static Bytes testCertificate() { return rsa::fixed("etoken72k").certificate; }
    static void giveTestRsaKey(Container &c) { giveRsaKey(c, testRsaKey()); }

protected:
    Bytes command(const Apdu &a) override;
    void resetVolatile() override;
    void saveExtra(std::ostream &out) const override;
    bool loadExtra(const std::string &tag, std::istream &in) override;

private:
    Bytes objectCommand(uint8_t p1, uint8_t p2, std::span<const uint8_t> data);
    Bytes keyCommand(uint8_t p1, std::span<const uint8_t> data);
    Bytes signCommand(uint8_t p1, uint8_t p2, std::span<const uint8_t> data);
    Bytes rsaSign(Container &c);

    Bytes serial_;

    // volatile: lost on power-down
    std::optional<size_t> uploadSize_;
    Bytes upload_;
    std::array<uint8_t, 256> block_{};
    unsigned blockPieces_ = 0;  // bit per uploaded piece
    Bytes rsaSignature_;
    Bytes gostSecondHalf_;
    std::optional<Bytes> certName_;  // container selected for reading its certificate
};

}  // namespace sim
