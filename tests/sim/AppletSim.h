// Base of the eToken 72K and JaCarta simulators: the proprietary applet
// (class 80) that both tokens carry, with named key containers, each
// holding a GOST key pair, an RSA key pair and one certificate stored
// gzip-compressed, and a user PIN with a retry counter. RSA signatures are
// real (SimRsa); GOST values are made deterministic from the key and the
// data so tests can predict them. The two cards speak the same commands
// with other parameters: each family maps its command table onto the
// operations here.
#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <string>

#include "Card.h"

namespace sim {

class AppletSim : public Card {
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
    // Gives the container an RSA key (PKCS#1 DER) without key generation:
    // each family's testRsaKey().
    static void giveRsaKey(Container &c, const Bytes &key) { c.rsaKey = key; }
    // Stores a DER certificate gzip-compressed, as a host would.
    static void giveCertificate(Container &c, const Bytes &der);

    void setPin(std::string pin) { pin_ = std::move(pin); }
    const std::string &pin() const { return pin_; }
    unsigned retriesLeft() const { return retries_; }
    void setRetriesLeft(unsigned n) { retries_ = n; }
    bool appletSelected() const { return selected_; }
    bool loggedIn() const { return loggedIn_; }

    // ---- values the card computes, in natural (big-endian) order
    static Bytes gostPublic(const Bytes &gostPrivate);
    // data in the host's order (the card receives it reversed).
    static Bytes gostSignature(const Bytes &gostPrivate, const Bytes &data);
    static Bytes rsaModulus(const Bytes &rsaKey);
    static Bytes rsaPublicKeyDer(const Bytes &rsaKey);  // SubjectPublicKeyInfo
    // True when sig is a PKCS#1 v1.5 type 1 signature of data by the key.
    static bool rsaVerify(const Bytes &rsaKey, const Bytes &data, const Bytes &sig);
    static Bytes gunzip(const Bytes &body);
    static Bytes reversed(std::span<const uint8_t> s) { return Bytes(s.rbegin(), s.rend()); }

protected:
    // Status words of the applet.
    static constexpr uint16_t kOk = 0x9000;
    static constexpr uint16_t kWrongPin = 0x6413;
    static constexpr uint16_t kNotLoggedIn = 0x6414;
    static constexpr uint16_t kKindAbsent = 0x6419;
    static constexpr uint16_t kContainerAbsent = 0x6428;
    static constexpr uint16_t kWrongLength = 0x6700;
    static constexpr uint16_t kSecurity = 0x6982;
    static constexpr uint16_t kPinBlocked = 0x6983;
    static constexpr uint16_t kConditions = 0x6985;
    static constexpr uint16_t kWrongData = 0x6A80;
    static constexpr uint16_t kNotFound = 0x6A82;
    static constexpr uint16_t kNoSpace = 0x6A84;
    static constexpr uint16_t kWrongP1P2 = 0x6A86;
    static constexpr uint16_t kNoObject = 0x6A88;
    static constexpr uint16_t kExists = 0x6A89;
    static constexpr uint16_t kInsUnknown = 0x6D00;
    static constexpr uint16_t kClaUnknown = 0x6E00;

    // A command as the applet reads it: Lc short (one byte) or extended
    // (00 LcH LcL), no Le.
    struct Apdu {
        uint8_t cla, ins, p1, p2;
        std::span<const uint8_t> data;
        bool extended;
    };

    // stateTag names the family in saved state; aid is the applet's; the
    // PIN commands are 80 10 with these P1.
    AppletSim(std::string stateTag, Bytes aid, uint8_t verifyP1, uint8_t changePinP1);

    // Parses, selects, and answers the commands both tables share: the PIN
    // and the initialisation of the applet's variables (80 15 20 00).
    Bytes handle(std::span<const uint8_t> apdu) override;
    // Any other class-80 command to the selected applet.
    virtual Bytes command(const Apdu &a) = 0;
    // Lost on power-down, at selection and when the applet's variables are
    // initialised (which also ends the login).
    virtual void resetVolatile();
    // Family lines in saved state, after the tag line.
    virtual void saveExtra(std::ostream &) const {}
    virtual bool loadExtra(const std::string & /*tag*/, std::istream &) { return false; }

    // ---- the operations both command tables have; data as the command carries it
    Bytes verifyPin(std::span<const uint8_t> pin);
    Bytes changePin(std::span<const uint8_t> data);  // oldLen newLen old new
    Bytes containerCount() const;
    Bytes containerName(std::span<const uint8_t> data) const;  // 00 index
    Bytes probe(std::span<const uint8_t> data);  // 00 n name 00 t
    Bytes deleteContainer(std::span<const uint8_t> data);  // 00 n name
    // Generates a pair in a new container: head bytes, then n name (n =
    // nameLen); made is the new container.
    Bytes generate(bool gost, std::span<const uint8_t> data, size_t head, size_t nameLen, Container **made);
    // GOST signature of 00 n name data-reversed, in natural order.
    Bytes gostSign(std::span<const uint8_t> data, Bytes *signature);
    // Raw RSA over a whole 256-byte block (the host padded it).
    static std::optional<Bytes> rsaSignBlock(const Bytes &rsaKey, const std::array<uint8_t, 256> &block);
    // "00 n name" at data[at]; null when malformed or unknown.
    Container *namedContainer(std::span<const uint8_t> data, size_t at);
    static std::string hex(const Bytes &b);
    static std::optional<Bytes> unhex(const std::string &s);
    static std::string optHex(const std::optional<Bytes> &b);

    std::vector<Container> containers_;
    bool loggedIn_ = false;

private:
    std::string stateTag_;
    Bytes aid_;
    uint8_t verifyP1_, changePinP1_;
    std::string pin_ = "12345678";
    unsigned retries_ = kMaxRetries;
    bool selected_ = false;  // volatile
};

}  // namespace sim
