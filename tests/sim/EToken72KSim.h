// eToken 72K simulator: the proprietary applet (class 80) with named key
// containers, each holding GOST and RSA key pairs and one certificate
// stored gzip-compressed, a user PIN with a retry counter and the card
// serial. RSA signatures are real (libcrypto); GOST values are made
// deterministic from the key and the data so tests can predict them.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "Card.h"

namespace sim {

class EToken72KSim : public Card {
public:
    struct Container {
        Bytes name;
        std::optional<Bytes> gostPrivate;  // 32 bytes
        bool gostPublic = false;           // public half present (derived from the private one)
        std::optional<Bytes> rsaKey;       // PKCS#1 DER private key
        std::optional<Bytes> certificate;  // as stored: the gzip body
    };

    static constexpr unsigned kMaxRetries = 10;
    static constexpr size_t kMaxCertificateBody = 2048;

    EToken72KSim();

    Bytes atr() const override;
    void powerOff() override;
    std::string saveState() const override;
    bool loadState(const std::string &state) override;

    // ---- layout and inspection, for tests
    std::vector<Container> &containers() { return containers_; }
    const std::vector<Container> &containers() const { return containers_; }
    Container *find(const Bytes &name);
    Container &addContainer(Bytes name);
    // Adds a GOST key pair derived from the name.
    static void giveGostPair(Container &c);
    // Gives the container the built-in 2048-bit test key (no key generation).
    static void giveTestRsaKey(Container &c);
    // Stores a DER certificate gzip-compressed, as a host would.
    static void giveCertificate(Container &c, const Bytes &der);

    void setSerial(Bytes serialReply) { serial_ = std::move(serialReply); }
    void setPin(std::string pin) { pin_ = std::move(pin); }
    const std::string &pin() const { return pin_; }
    unsigned retriesLeft() const { return retries_; }
    void setRetriesLeft(unsigned n) { retries_ = n; }
    bool appletSelected() const { return selected_; }
    bool loggedIn() const { return loggedIn_; }
    // The signature block uploaded last (command 49).
    const std::array<uint8_t, 256> &uploadedBlock() const { return block_; }

    // ---- values the card computes, in natural (big-endian) order
    static Bytes gostPublic(const Bytes &gostPrivate);
    // data in the host's order (the card receives it reversed).
    static Bytes gostSignature(const Bytes &gostPrivate, const Bytes &data);
    static Bytes rsaModulus(const Bytes &rsaKey);
    static Bytes rsaPublicKeyDer(const Bytes &rsaKey);  // SubjectPublicKeyInfo
    // True when sig is a PKCS#1 v1.5 type 1 signature of data by the key.
    static bool rsaVerify(const Bytes &rsaKey, const Bytes &data, const Bytes &sig);
    // A self-signed certificate over the built-in test key, six-attribute
    // issuer, valid 150218093000Z to 250217093000Z.
    static Bytes testCertificate();
    static Bytes testRsaKey();
    static Bytes gunzip(const Bytes &body);

    // A token as the factory hands it out: container "RSA-CONTAINER" with an
    // RSA key pair and a certificate, container of 12 bytes with a GOST pair.
    static std::unique_ptr<EToken72KSim> standard();
    static void layOutStandard(EToken72KSim &card);

protected:
    Bytes handle(std::span<const uint8_t> apdu) override;

private:
    Bytes select(std::span<const uint8_t> apdu);
    Bytes pinCommand(uint8_t p1, std::span<const uint8_t> data);
    Bytes objectCommand(uint8_t p1, uint8_t p2, std::span<const uint8_t> data);
    Bytes keyCommand(uint8_t p1, std::span<const uint8_t> data);
    Bytes signCommand(uint8_t p1, uint8_t p2, std::span<const uint8_t> data);
    Bytes rsaSign(Container &c);
    void resetVolatile();
    // "00 n name" at the start of data; null when malformed or unknown.
    Container *namedContainer(std::span<const uint8_t> data, size_t at);

    std::vector<Container> containers_;
    Bytes serial_;
    std::string pin_ = "12345678";
    unsigned retries_ = kMaxRetries;

    // volatile: lost on power-down
    bool selected_ = false;
    bool loggedIn_ = false;
    std::optional<size_t> uploadSize_;
    Bytes upload_;
    std::array<uint8_t, 256> block_{};
    unsigned blockPieces_ = 0;  // bit per uploaded piece
    Bytes rsaSignature_;
    Bytes gostSecondHalf_;
    std::optional<Bytes> certName_;  // container selected for reading its certificate
};

}  // namespace sim
