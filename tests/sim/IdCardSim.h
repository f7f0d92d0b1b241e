// National identity card simulator: an ISO 7816-4 file-system card on T=0.
// The master file holds the 9-byte card data object DF01, a certificate
// directory (08 01) with one transparent certificate file per key set
// (01 01, 01 02) and a key directory (01 01) with the two RSA-2048 keys,
// addressed by key reference 87 and 88. The user PIN is four characters in
// an 8-byte block padded with '0', with a retry counter. Replies with data
// to commands without Le are announced with 61 xx and fetched with GET
// RESPONSE, as a T=0 card does. Signatures and keys are real (SimRsa).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "Card.h"

namespace sim {

class IdCardSim : public Card {
public:
    static constexpr size_t kCertFileSize = 2 + 4096;
    static constexpr unsigned kMaxRetries = 3;
    static constexpr size_t kCardDataLen = 9;
    // Key references of key set 0 and 1.
    static constexpr uint8_t kKeyReference[2] = {0x87, 0x88};

    struct KeySet {
        std::optional<Bytes> rsaKey;  // DER private key
        Bytes certFile = Bytes(kCertFileSize, 0);
    };

    explicit IdCardSim(Bytes atr = atrs::IDC);

    Bytes atr() const override { return atr_; }
    unsigned long protocol() const override { return 1; }
    void powerOn() override { resetVolatile(); }
    void powerOff() override { resetVolatile(); }
    std::string saveState() const override;
    bool loadState(const std::string &state) override;

    // ---- layout and inspection, for tests
    KeySet &keySet(size_t i) { return sets_.at(i); }
    const KeySet &keySet(size_t i) const { return sets_.at(i); }
    Bytes &cardData() { return cardData_; }
    void setPin(std::string pin) { pin_ = std::move(pin); }
    const std::string &pin() const { return pin_; }
    unsigned retriesLeft() const { return retries_; }
    void setRetriesLeft(unsigned n) { retries_ = n; }
    bool pinVerified() const { return verified_; }
    unsigned keysGenerated() const { return generated_; }

    // The certificate file as length field and body.
    void setCertificateBody(size_t set, const Bytes &body);
    Bytes certificateBody(size_t set) const;
    // Stores a DER certificate gzip-compressed, as the module writes it.
    void giveCertificate(size_t set, const Bytes &der);
    // The DER certificate a key set holds, when its body decompresses.
    std::optional<Bytes> storedCertificate(size_t set) const;

    // ---- values the card computes
    // Data of the reply to the public-key query: 15 bytes of tags and
    // lengths, then the 256 modulus bytes.
    static Bytes publicKeyReply(uint8_t tag, const Bytes &rsaKey);
    // Data of the reply for a key set without a key.
    static Bytes noKeyReply() { return {0x00, 0x00}; }

    // Fixed test keys of the two key sets and self-signed certificates over
    // them (six-attribute names, valid 150218093000Z to 20500217093000Z).
    static const Bytes &testKey(size_t set);
    static const Bytes &testCertificate(size_t set);
    static const Bytes kStandardCardData;

    // A card as the factory hands it out: both key sets with their test key
    // and certificate, PIN "1234" with all retries left.
    static std::unique_ptr<IdCardSim> standard(Bytes atr = atrs::IDC);
    static void layOutStandard(IdCardSim &card);

protected:
    Bytes handle(std::span<const uint8_t> apdu) override;
    // Keeps data for GET RESPONSE and answers 61 xx.
    Bytes announce(Bytes data);

private:
    struct Command;
    enum class Dir { Master, Certificates, Keys };

    Bytes select(const Command &c);
    Bytes readBinary(const Command &c);
    Bytes updateBinary(const Command &c);
    Bytes getCardData(const Command &c);
    Bytes getPublicKey(const Command &c);
    Bytes verify(const Command &c);
    Bytes generate(const Command &c);
    Bytes setEnvironment(const Command &c);
    Bytes authenticate(const Command &c);
    Bytes getResponse(const Command &c);
    void resetVolatile();

    Bytes atr_;
    std::array<KeySet, 2> sets_;
    Bytes cardData_ = Bytes(kCardDataLen, 0);
    std::string pin_ = "1234";
    unsigned retries_ = kMaxRetries;
    unsigned generated_ = 0;

    // volatile: lost on power-down
    Dir dir_ = Dir::Master;
    int file_ = -1;  // selected certificate file
    int envKey_ = -1;  // key set chosen by MANAGE SECURITY ENVIRONMENT
    bool verified_ = false;
    Bytes pending_;  // reply data waiting for GET RESPONSE
};

}  // namespace sim
