// JaCarta PKI simulator: the applet with the JaCarta's command table.
// Certificates and RSA signature blocks arrive in one extended-length
// command, replies come whole, and the card draws random bytes (the module
// names new containers with them).
#pragma once

#include <functional>
#include <memory>

#include "AppletSim.h"
#include "SimRsa.h"

namespace sim {

class JaCartaSim : public AppletSim {
public:
    JaCartaSim();

    Bytes atr() const override;

    // The signature block of the last RSA signature command.
    const std::array<uint8_t, 256> &signedBlock() const { return block_; }
    // Where the random bytes come from (libcrypto's generator by default).
    void setRandomSource(std::function<Bytes(size_t)> source) { random_ = std::move(source); }

    // A token as the factory hands it out: an RSA key pair with its
    // certificate in a container of 16 bytes (one of them 00), and a GOST
    // pair in another.
    static std::unique_ptr<JaCartaSim> standard();
    static void layOutStandard(JaCartaSim &card);
    // The family's own built-in 2048-bit test key and a self-signed
    // certificate over it (six-attribute names, valid 150218093000Z to
    // 20500217093000Z); no other family's simulator holds this key.
    static Bytes testRsaKey() { return rsa::fixed("jacarta").key; }
    static Bytes testCertificate() { return rsa::fixed("jacarta").certificate; }
    static void giveTestRsaKey(Container &c) { giveRsaKey(c, testRsaKey()); }
    static const Bytes &rsaContainerName();
    static const Bytes &gostContainerName();

protected:
    Bytes command(const Apdu &a) override;

private:
    Bytes objectCommand(const Apdu &a);
    Bytes keyCommand(const Apdu &a);
    Bytes signCommand(const Apdu &a);
    Bytes storeCertificate(std::span<const uint8_t> data);
    Bytes randomBytes(std::span<const uint8_t> data);

    std::array<uint8_t, 256> block_{};
    std::function<Bytes(size_t)> random_;
};

}  // namespace sim
