/*
 * Implements this token's command table on top of AppletSim: command() checks the APDU form and
 * splits by instruction into object, key and signing methods, which split again by P1. Commands on
 * a container carry its name in their data and namedContainer looks it up, so these methods keep
 * no selected container. GOST public keys and signatures leave with each 32-byte half reversed,
 * while RSA values leave in the order they are held.
 */
#include "JaCartaSim.h"

#include <algorithm>

#include "SimRsa.h"

namespace sim {

namespace {

// A0 00 "brisomant" 00
const Bytes kAid{0xA0, 0x00, 'b', 'r', 'i', 's', 'o', 'm', 'a', 'n', 't', 0x00};
constexpr size_t kNameLen = 16;  // generated container names
constexpr size_t kMaxRandom = 256;

// Two 32-byte halves, each last byte first.
Bytes halvesReversed(const Bytes &value) {
    Bytes out = AppletSim::reversed(std::span(value).first(32));
    Bytes second = AppletSim::reversed(std::span(value).subspan(32, 32));
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

}  // namespace

JaCartaSim::JaCartaSim() : AppletSim("jacarta", kAid, 0x21, 0x20) {
    // The qualifier is needed because the member function randomBytes hides the free function of
    // that name.
    random_ = sim::randomBytes;
}

Bytes JaCartaSim::atr() const { return atrs::JaCarta; }

const Bytes &JaCartaSim::rsaContainerName() {
    // Names are 16 raw bytes and may contain zeros, so they must be handled by length and not as C
    // strings.
    static const Bytes name{'J', 'C', '-', 'R', 'S', 'A', 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    return name;
}

const Bytes &JaCartaSim::gostContainerName() {
    static const Bytes name{'J', 'C', '-', 'G', 'O', 'S', 'T', 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    return name;
}

std::unique_ptr<JaCartaSim> JaCartaSim::standard() {
    auto card = std::make_unique<JaCartaSim>();
    layOutStandard(*card);
    return card;
}

void JaCartaSim::layOutStandard(JaCartaSim &card) {
    Container &rsa = card.addContainer(rsaContainerName());
    giveTestRsaKey(rsa);
    giveCertificate(rsa, testCertificate());
    giveGostPair(card.addContainer(gostContainerName()));
}

// ------------------------------------------------------------ commands

Bytes JaCartaSim::command(const Apdu &a) {
    // Only the two commands that carry large data take the extended form.
    const bool wantsExtended = (a.ins == 0x12 && a.p1 == 0x27) || (a.ins == 0x14 && a.p1 == 0x23);
    // A command without data passes in either form, since there is no Lc field to judge.
    if (a.extended != wantsExtended && !a.data.empty()) return sw(kWrongLength);
    switch (a.ins) {
    case 0x12:
        return objectCommand(a);
    case 0x11:
        return keyCommand(a);
    case 0x14:
        return signCommand(a);
    default:
        return sw(kInsUnknown);
    }
}

Bytes JaCartaSim::objectCommand(const Apdu &a) {
    switch (a.p1) {
    case 0x22:
        return containerCount();
    case 0x21:
        return containerName(a.data);
    case 0x24:  // probe: 00 n name 00 t
        return probe(a.data);
    case 0x27:  // gzH gzL 00 n name gz
        return storeCertificate(a.data);
    case 0x23:
        return deleteContainer(a.data);
    case 0x25: {  // RSA public key: 01 00 01, then the modulus
        Container *c = namedContainer(a.data, 0);
        if (!c) return sw(kNotFound);
        if (!c->rsaKey) return sw(kNoObject);
        // The exponent 65537 is written as a constant; only the modulus is taken from the key.
        Bytes reply{0x01, 0x00, 0x01};
        Bytes modulus = rsaModulus(*c->rsaKey);
        reply.insert(reply.end(), modulus.begin(), modulus.end());
        return withSw(reply, kOk);
    }
    case 0x28: {  // certificate, whole
        Container *c = namedContainer(a.data, 0);
        if (!c) return sw(kNotFound);
        if (!c->certificate) return sw(kNoObject);
        return withSw(*c->certificate, kOk);
    }
    default:
        return sw(kWrongP1P2);
    }
}

Bytes JaCartaSim::storeCertificate(std::span<const uint8_t> data) {
    if (!loggedIn_) return sw(kSecurity);
    if (data.size() < 4) return sw(kWrongLength);
    // The gzip length comes first and the name header starts at offset 2. With a 16-byte name the
    // body starts at 20, so a body of 700 bytes (02 BC) needs exactly 720 bytes of data.
    const size_t gzLen = size_t(data[0]) << 8 | data[1];
    Container *c = namedContainer(data, 2);
    if (!c) return sw(kNotFound);
    const size_t at = 4 + c->name.size();
    if (data.size() != at + gzLen) return sw(kWrongLength);
    if (gzLen > kMaxCertificateBody) return sw(kNoSpace);
    // Reached only after every check, so a refused upload leaves the earlier certificate in place.
    c->certificate = Bytes(data.begin() + long(at), data.end());
    return sw(kOk);
}

Bytes JaCartaSim::keyCommand(const Apdu &a) {
    switch (a.p1) {
    case 0x20:    // generate GOST pair: 01 00 10 name
    case 0x23: {  // generate RSA pair: 08 00 08 00 10 name
        Container *made = nullptr;
        // The offsets 2 and 4 point at the name length byte 10 in the two layouts above, which is
        // 16 and matches kNameLen.
        return generate(a.p1 == 0x20, a.data, a.p1 == 0x20 ? 2 : 4, kNameLen, &made);
    }
    case 0x21: {  // GOST public key
        Container *c = namedContainer(a.data, 0);
        if (!c) return sw(kNotFound);
        if (!c->gostPrivate || !c->gostPublic) return sw(kNoObject);
        // The public key is computed from the private one for the reply; the stored public part
        // only has to be present.
        return withSw(halvesReversed(gostPublic(*c->gostPrivate)), kOk);
    }
    default:
        return sw(kWrongP1P2);
    }
}

Bytes JaCartaSim::signCommand(const Apdu &a) {
    if (a.p1 == 0x20 && a.p2 == 0x00) {  // GOST: 00 n name data-reversed
        Bytes sig;
        Bytes r = gostSign(a.data, &sig);
        // An empty signature means gostSign did not sign, and its own reply is passed on.
        return sig.empty() ? r : withSw(halvesReversed(sig), kOk);
    }
    if (a.p1 == 0x23 && a.p2 == 0x24) {  // RSA: 00 n name 01 00 block
        Container *c = namedContainer(a.data, 0);
        // The login is tested before the lookup result is used, so without it the answer is the
        // same whether or not the container exists.
        if (!loggedIn_) return sw(kSecurity);
        if (!c) return sw(kNotFound);
        const size_t at = 2 + c->name.size();
        if (a.data.size() != at + 2 + block_.size() || a.data[at] != 0x01 || a.data[at + 1] != 0x00)
            return sw(kWrongLength);
        if (!c->rsaKey) return sw(kNoObject);
        // The block is copied only once the login, layout and key have been checked, so a command
        // refused by those checks leaves the previous block in place.
        std::copy(a.data.begin() + long(at) + 2, a.data.end(), block_.begin());
        std::optional<Bytes> sig = rsaSignBlock(*c->rsaKey, block_);
        return sig ? withSw(*sig, kOk) : sw(kWrongData);
    }
    if (a.p1 == 0x31 && a.p2 == 0x00) return randomBytes(a.data);
    return sw(kWrongP1P2);
}

Bytes JaCartaSim::randomBytes(std::span<const uint8_t> data) {
    if (data.size() != 2) return sw(kWrongLength);
    if (!loggedIn_) return sw(kNotLoggedIn);
    // The count is two bytes, high byte first: 01 00 asks for 256, the largest allowed, and 01 01
    // is refused.
    const size_t n = size_t(data[0]) << 8 | data[1];
    if (n > kMaxRandom) return sw(kWrongData);
    Bytes b = random_(n);
    // A source that delivers another number of bytes than asked for makes the command fail, so the
    // host does not get a short reply marked as success.
    if (b.size() != n) return sw(kConditions);
    return withSw(b, kOk);
}

}  // namespace sim
