// KAZTOKEN simulator: an ISO 7816-4 file-system card. DF 1000 holds the
// container directory 1000 (public keys 6001, private keys 6002,
// certificates 6004, one EF 00 ID per container) and, once created, the
// map directory 1010 with the map file 1010. A user PIN with a retry
// counter, key generation, real RSA signatures (SimRsa) of the block
// the host sends, GOST values made deterministic from the key and the data.
//
// It speaks T=1 (kaztoken) or T=0 (kaztoken2). On T=0 a command carries
// either data or an Le byte, never both: a command whose reply has data
// answers 61 xx and hands the data to GET RESPONSE.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Card.h"

namespace sim {

class KazTokenSim : public Card {
public:
    enum class Protocol { T0, T1 };
    enum class KeyKind { None, Rsa, Gost };

    // One file of the card. DFs have children; an EF has its data, its size
    // fixed at creation. Key files keep their key material as data: the
    // PKCS#1 DER private key or the big-endian modulus (RSA), the 32-byte
    // private or 64-byte public value (GOST); empty until generated.
    struct File {
        uint16_t fid = 0;
        bool df = false;
        Bytes fcp;  // the template the file was created with
        Bytes data;
        std::vector<std::unique_ptr<File>> children;
        File *child(uint16_t id) const;
        // 85 06 T1 of a key file's template: 0x23 RSA private, 0x33 RSA
        // public, 0x03 GOST private, 0x13 GOST public; 0 otherwise.
        uint8_t keyTag() const;
    };
    using Path = std::vector<uint16_t>;

    static constexpr unsigned kMaxRetries = 10;
    static constexpr uint8_t kDirPublic = 0x01, kDirPrivate = 0x02, kDirCertificate = 0x04;

    explicit KazTokenSim(Protocol protocol = Protocol::T1);

    Bytes atr() const override;
    unsigned long protocol() const override { return protocol_ == Protocol::T0 ? 1 : 2; }
    void powerOff() override;
    std::string saveState() const override;
    bool loadState(const std::string &state) override;

    // ---- layout and inspection, for tests
    // The file at a path below the MF, or null.
    File *find(const Path &path) const;
    // The file of container id in one of the three container directories.
    File *containerFile(uint8_t dir, uint8_t id) const;
    // Creates the map directory when missing and the map file with exactly
    // these bytes (a raw image, which may break the limits on purpose).
    void setMapFile(const Bytes &image);
    // The map file's bytes, or nullopt when there is none.
    std::optional<Bytes> mapFile() const;
    // (ID, label) of each well-formed map entry.
    std::vector<std::pair<uint8_t, std::string>> mapEntries() const;
    // A container as the module makes it: its map entry (appended; the map
    // file is made when missing), its key files and key pair, and a
    // certificate stored gzip-compressed when der is given.
    void addContainer(uint8_t id, const std::string &label, KeyKind kind, const std::optional<Bytes> &der = {});
    // Stores a certificate body as it stands (not compressed) for container id.
    void setCertificateBody(uint8_t id, const Bytes &body);
    // Replaces a file's creation template (for FCP answers a test needs).
    void setTemplate(const Path &path, Bytes fcp);
    void removeFile(const Path &path);

    void setPin(std::string pin) { pin_ = std::move(pin); }
    const std::string &pin() const { return pin_; }
    unsigned retriesLeft() const { return retries_; }
    void setRetriesLeft(unsigned n) { retries_ = n; }
    bool loggedIn() const { return loggedIn_; }
    // The RSA block of the last signature, in natural order (00 01 FF ...).
    const Bytes &lastRsaBlock() const { return lastBlock_; }

    // ---- values the card computes
    static Bytes gostPublic(const Bytes &gostPrivate);
    static Bytes gostSignature(const Bytes &gostPrivate, const Bytes &data);
    // The built-in 2048-bit test key (PKCS#1 DER) and a self-signed
    // certificate over it: six-attribute names, valid 150218093000Z to
    // 20500217093000Z.
    static Bytes testRsaKey();
    static Bytes testCertificate();
    // The deterministic GOST private value the layout helpers give container id.
    static Bytes testGostKey(uint8_t id);

    // A token as the factory hands it out: container 1 with an RSA key pair
    // and the test certificate, container 2 with a GOST key pair.
    static std::unique_ptr<KazTokenSim> standard(Protocol protocol);
    static void layOutStandard(KazTokenSim &card);
    static const std::string kRsaLabel, kGostLabel;

protected:
    Bytes handle(std::span<const uint8_t> apdu) override;

private:
    struct Command;
    Bytes dispatch(const Command &c);
    Bytes reply(const Command &c, Bytes data);
    Bytes select(const Command &c);
    Bytes createFile(const Command &c);
    Bytes deleteFile(const Command &c);
    Bytes readBinary(const Command &c);
    Bytes updateBinary(const Command &c);
    Bytes verify(const Command &c);
    Bytes changeReferenceData(const Command &c);
    Bytes manageSecurityEnvironment(const Command &c);
    Bytes computeSignature(const Command &c);
    Bytes keyCommand(const Command &c);
    Bytes getResponse(const Command &c);
    void resetVolatile();
    File *currentDf() const;
    File *currentEf() const;
    File *keyFile(uint8_t dir, uint8_t id, uint8_t tag) const;

    Protocol protocol_;
    File mf_;
    std::string pin_ = "12345678";
    unsigned retries_ = kMaxRetries;

    // volatile: lost on power-down
    bool loggedIn_ = false;
    Path df_;                    // current DF (empty: the MF)
    std::optional<uint16_t> ef_;  // current EF in it
    uint8_t seAlgorithm_ = 0;    // 0x91 GOST, 0x95 RSA; 0 none
    uint8_t seKey_ = 0;
    Bytes chain_;    // data of a PSO chain so far
    Bytes pending_;  // T=0: reply data waiting for GET RESPONSE
    Bytes lastBlock_;
};

}  // namespace sim
