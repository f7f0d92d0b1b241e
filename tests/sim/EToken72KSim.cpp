/*
 * Maps one token family's command table onto the shared applet operations and moves long values in
 * pieces of at most 32 bytes. Several exchanges span commands and depend on their order. A
 * certificate is written by 12 40 with its size, 12 40 with pieces, then 12 42, and read by 12 43,
 * then 12 41. An RSA signature takes eight 12 49 pieces, 14 52 77, then 12 48; a GOST one takes 14
 * 10, then 11 25. What is kept between those steps is volatile and dropped by resetVolatile().
 */
#include "EToken72KSim.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <utility>

namespace sim {

namespace {
const Bytes kAid{0, 0, 0, 0, 0, 0, 1, 2, 3, 0};
}

EToken72KSim::EToken72KSim() : AppletSim("et72k", kAid, 0x20, 0x10) {
    serial_ = Bytes{'E', 'T', '7', '2', 'K', '0', '0', '0', '1', '2', '3', '4'};
    // Twelve characters and nine zero bytes fill the 21-byte field.
    serial_.resize(21, 0);
}

Bytes EToken72KSim::atr() const { return atrs::ET72K; }

// Runs at power-off, selection and variable reset, so no piece, signature or certificate choice
// carries over into the next login.
void EToken72KSim::resetVolatile() {
    AppletSim::resetVolatile();
    uploadSize_.reset();
    upload_.clear();
    block_.fill(0);
    blockPieces_ = 0;
    rsaSignature_.clear();
    gostSecondHalf_.clear();
    certName_.reset();
}

std::unique_ptr<EToken72KSim> EToken72KSim::standard() {
    auto card = std::make_unique<EToken72KSim>();
    layOutStandard(*card);
    return card;
}

// The order fixes the indexes containerName() answers: RSA is 0 and GOST is 1 on an empty card.
// Both names have the 12 bytes that key generation demands. The first reference is finished with
// before the second container is added, which may move the first.
void EToken72KSim::layOutStandard(EToken72KSim &card) {
    Container &rsa = card.addContainer(Bytes{'R', 'S', 'A', 'K', 'E', 'Y', '-', '0', '0', '0', '0', '1'});
    giveTestRsaKey(rsa);
    giveCertificate(rsa, testCertificate());
    Container &gost = card.addContainer(Bytes{'G', 'O', 'S', 'T', 'K', 'E', 'Y', '-', '0', '0', '0', '1'});
    giveGostPair(gost);
}

void EToken72KSim::saveExtra(std::ostream &out) const { out << "serial " << hex(serial_) << "\n"; }

// The serial is replaced only once its hex has parsed. An unknown tag returns false, which makes
// loadState() reject the whole state.
bool EToken72KSim::loadExtra(const std::string &tag, std::istream &in) {
    std::string value;
    std::optional<Bytes> serial;
    if (tag != "serial" || !(in >> value) || !(serial = unhex(value))) return false;
    serial_ = std::move(*serial);
    return true;
}

// ------------------------------------------------------------ commands

Bytes EToken72KSim::command(const Apdu &a) {
    if (a.extended) return sw(kWrongLength);
    switch (a.ins) {
    case 0x15:
        if (a.p1 == 0x10) return withSw(serial_, kOk);
        return sw(kWrongP1P2);
    case 0x12:
        return objectCommand(a.p1, a.p2, a.data);
    case 0x11:
        return keyCommand(a.p1, a.data);
    case 0x14:
        return signCommand(a.p1, a.p2, a.data);
    default:
        return sw(kInsUnknown);
    }
}

Bytes EToken72KSim::objectCommand(uint8_t p1, uint8_t p2, std::span<const uint8_t> data) {
    // Reads two bytes unchecked, so each case tests the data length before calling it.
    auto offsetOf = [&](size_t at) { return size_t(data[at]) << 8 | data[at + 1]; };
    switch (p1) {
    case 0x22:  // container count
        return containerCount();
    case 0x21:  // container name by index
        return containerName(data);
    case 0x44:  // probe: 00 n name 00 t
        return probe(data);
    case 0x40: {  // certificate upload: size, then pieces
        if (!loggedIn_) return sw(kSecurity);
        // A zero second byte marks a size: 00 00 01 F4 announces 500 bytes. A piece has its length
        // there, 1 to 32, so a four-byte piece begins 00 02. Announcing a size again restarts the
        // upload.
        if (data.size() == 4 && data[0] == 0 && data[1] == 0) {
            size_t size = offsetOf(2);
            if (size > kMaxCertificateBody) return sw(kNoSpace);
            uploadSize_ = size;
            upload_.clear();
            return sw(kOk);
        }
        if (data.size() < 3 || data[0] != 0 || data[1] > 32 || data.size() != size_t(data[1]) + 2)
            return sw(kWrongLength);
        if (!uploadSize_) return sw(kConditions);
        // A piece that would pass the announced size is refused whole and the upload stays as it
        // was. 500 bytes take fifteen pieces of 32 and one of 20.
        if (upload_.size() + data[1] > *uploadSize_) return sw(kNoSpace);
        upload_.insert(upload_.end(), data.begin() + 2, data.end());
        return sw(kOk);
    }
    case 0x42: {  // bind the uploaded certificate to a container
        if (!loggedIn_) return sw(kSecurity);
        Container *c = namedContainer(data, 0);
        if (!c) return sw(kNotFound);
        // Binding needs every announced byte. A short upload is kept and can be continued; a bound
        // one is cleared, so the next bind needs a new upload.
        if (!uploadSize_ || upload_.size() != *uploadSize_) return sw(kConditions);
        c->certificate = upload_;
        uploadSize_.reset();
        upload_.clear();
        return sw(kOk);
    }
    case 0x49: {  // signature block piece: 00 off + 32 bytes
        if (data.size() != 34 || data[0] != 0) return sw(kWrongLength);
        // With multiples of 32 the highest offset is 224, and 224 + 32 just fills the 256-byte
        // block.
        if (data[1] % 32) return sw(kWrongP1P2);
        std::copy(data.begin() + 2, data.end(), block_.begin() + data[1]);
        // One bit for each piece, so they may come in any order, and a repeated piece overwrites
        // without counting twice.
        blockPieces_ |= 1u << (data[1] / 32);
        return sw(kOk);
    }
    case 0x48: {  // signature piece
        if (data.size() != 2) return sw(kWrongLength);
        size_t off = offsetOf(0);
        // Reading does not use the signature up: pieces can be fetched again, in any order, until
        // a reset or a new signature.
        if (rsaSignature_.empty()) return sw(kConditions);
        if (off >= rsaSignature_.size()) return sw(kWrongP1P2);
        size_t n = std::min<size_t>(32, rsaSignature_.size() - off);
        return withSw(Bytes(rsaSignature_.begin() + long(off), rsaSignature_.begin() + long(off + n)), kOk);
    }
    case 0x30: {  // delete container
        Bytes r = deleteContainer(data);
        // Without this, a new container of the same name would count as selected without a 12 43.
        if (certName_ && !find(*certName_)) certName_.reset();
        return r;
    }
    case 0x47: {  // RSA public key: oH oL 00 n name; P2 00 header, 01 modulus part
        if (data.size() < 4) return sw(kWrongLength);
        Container *c = namedContainer(data, 2);
        if (!c) return sw(kNotFound);
        if (!c->rsaKey) return sw(kNoObject);
        Bytes modulus = rsaModulus(*c->rsaKey);
        // The header ignores the offset. A 256-byte modulus gives 2048 bits, sent as 08 00.
        if (p2 == 0x00) {
            size_t bits = modulus.size() * 8;
            return withSw({uint8_t(bits >> 8), uint8_t(bits), 0x01, 0x00, 0x01}, kOk);
        }
        size_t off = offsetOf(0);
        if (p2 != 0x01 || off >= modulus.size()) return sw(kWrongP1P2);
        size_t n = std::min<size_t>(32, modulus.size() - off);
        return withSw(Bytes(modulus.begin() + long(off), modulus.begin() + long(off + n)), kOk);
    }
    case 0x43: {  // select the certificate of a container
        Container *c = namedContainer(data, 0);
        if (!c) return sw(kNotFound);
        if (!c->certificate) return sw(kNoObject);
        // The name is kept, not a pointer, because adding or deleting containers can move them. 12
        // 41 looks it up each time.
        certName_ = c->name;
        return sw(kOk);
    }
    case 0x41: {  // certificate length (00 00) or piece (00 20 oH oL)
        Container *c = certName_ ? find(*certName_) : nullptr;
        if (!c || !c->certificate) return sw(kConditions);
        const Bytes &body = *c->certificate;
        if (data.size() == 2)
            return withSw({uint8_t(body.size() >> 8), uint8_t(body.size())}, kOk);
        if (data.size() != 4 || data[0] != 0 || data[1] != 0x20) return sw(kWrongLength);
        size_t off = offsetOf(2);
        if (off >= body.size()) return sw(kWrongP1P2);
        // The last piece may be short: at offset 480 of a 500-byte body, 20 bytes are returned.
        size_t n = std::min<size_t>(32, body.size() - off);
        return withSw(Bytes(body.begin() + long(off), body.begin() + long(off + n)), kOk);
    }
    default:
        return sw(kWrongP1P2);
    }
}

Bytes EToken72KSim::keyCommand(uint8_t p1, std::span<const uint8_t> data) {
    switch (p1) {
    case 0x20:    // generate GOST pair: 01 00 0C name
    case 0x26: {  // generate RSA pair: 08 00 08 00 0C name
        Container *made = nullptr;
        // The data is 2 + 1 + 12 = 15 bytes for GOST and 4 + 1 + 12 = 17 for RSA.
        Bytes r = generate(p1 == 0x20, data, p1 == 0x20 ? 2 : 4, 12, &made);
        // On failure made is still null, and an RSA container has no GOST key; both return the
        // bare status. A GOST pair answers with the first half of its public key.
        if (!made || !made->gostPrivate) return r;
        Bytes pub = gostPublic(*made->gostPrivate);
        return withSw(reversed(std::span(pub).first(32)), kOk);
    }
    case 0x25:  // GOST signature, second half
        if (gostSecondHalf_.empty()) return sw(kConditions);
        // The exchange empties the stored half, so it can be fetched once for each signature.
        return withSw(std::exchange(gostSecondHalf_, {}), kOk);
    case 0x21:    // GOST public key, first half
    case 0x24: {  // second half
        Container *c = namedContainer(data, 0);
        if (!c) return sw(kNotFound);
        if (!c->gostPrivate || !c->gostPublic) return sw(kNoObject);
        Bytes pub = gostPublic(*c->gostPrivate);
        // Each 32-byte half is reversed by itself: P1 21 sends bytes 31 down to 0, P1 24 sends 63
        // down to 32.
        return withSw(reversed(std::span(pub).subspan(p1 == 0x21 ? 0 : 32, 32)), kOk);
    }
    default:
        return sw(kWrongP1P2);
    }
}

Bytes EToken72KSim::signCommand(uint8_t p1, uint8_t p2, std::span<const uint8_t> data) {
    if (p1 == 0x10) {  // GOST: 00 n name data-reversed
        Bytes sig;
        Bytes r = gostSign(data, &sig);
        // An empty signature means gostSign() refused, and r holds the status. Otherwise the
        // second half waits for 11 25, replacing one not yet fetched.
        if (sig.empty()) return r;
        gostSecondHalf_ = reversed(std::span(sig).subspan(32, 32));
        return withSw(reversed(std::span(sig).first(32)), kOk);
    }
    if (p1 == 0x52 && p2 == 0x77) {  // RSA: 01 00 00 n name
        if (data.size() < 4 || data[0] != 0x01 || data[1] != 0x00) return sw(kWrongLength);
        Container *c = namedContainer(data, 2);
        // Tested before the lookup result, so a host that is not logged in gets the same answer
        // for known and unknown names.
        if (!loggedIn_) return sw(kSecurity);
        if (!c) return sw(kNotFound);
        if (!c->rsaKey) return sw(kNoObject);
        return rsaSign(*c);
    }
    return sw(kWrongP1P2);
}

Bytes EToken72KSim::rsaSign(Container &c) {
    // FF means bits 0 to 7 are set: all eight pieces have arrived. Clearing the mask before the
    // operation makes each attempt, even a failed one, need a complete new block.
    if (blockPieces_ != 0xFF) return sw(kConditions);
    blockPieces_ = 0;
    std::optional<Bytes> sig = rsaSignBlock(*c.rsaKey, block_);
    if (!sig) return sw(kWrongData);
    rsaSignature_ = std::move(*sig);
    return sw(kOk);
}

}  // namespace sim
