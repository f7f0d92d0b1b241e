/*
 * Answers card commands against a current directory and file, a PIN state and a chosen key, which
 * earlier commands set and later ones depend on. handle() takes the APDU apart once and passes it
 * to one method per instruction. Signing needs a verified PIN and a key chosen by the environment
 * command, in either order; writing a certificate needs its directory and file selected and the
 * PIN verified. Keys, certificate files, card data, PIN and retry counter pass through saveState
 * and loadState, while selections and the PIN state end with resetVolatile.
 */
#include "IdCardSim.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "SimCrypto.h"
#include "SimRsa.h"

namespace sim {
namespace {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kEndOfFile = 0x6282;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSecurity = 0x6982;
constexpr uint16_t kPinBlocked = 0x6983;
constexpr uint16_t kConditions = 0x6985;
constexpr uint16_t kNoCurrentEf = 0x6986;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNoSfi = 0x6A81;
constexpr uint16_t kNotFound = 0x6A82;
constexpr uint16_t kNoSpace = 0x6A84;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kNoData = 0x6A88;
constexpr uint16_t kWrongOffset = 0x6B00;
constexpr uint16_t kInsUnknown = 0x6D00;
constexpr uint16_t kClaUnknown = 0x6E00;

constexpr size_t kModulusLen = 256;
constexpr size_t kPinBlockLen = 8;

// The built-in keys and certificates: key set 1 authenticates, key set 2 signs.
const rsa::Fixed &fixedSet(size_t set) { return rsa::fixed(set & 1 ? "idcard-sign" : "idcard-auth"); }

// The four-iterator form of std::equal compares lengths too, so spans of another size give false
// and are not read past their end.
bool equal(std::span<const uint8_t> a, std::initializer_list<uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// One command APDU taken apart: header, the data of Lc, and Le (0 = 256)
// when the command carries one.
struct IdCardSim::Command {
    uint8_t cla, ins, p1, p2;
    std::span<const uint8_t> data;
    std::optional<size_t> le;
    bool wellFormed = true;

    // The header is read unchecked, so the caller must pass at least four bytes; handle() tests
    // this first. Four bytes alone mean no data and no Le.
    explicit Command(std::span<const uint8_t> apdu)
        : cla(apdu[0]), ins(apdu[1]), p1(apdu[2]), p2(apdu[3]) {
        if (apdu.size() == 5) {
            le = apdu[4] ? apdu[4] : 256;
        } else if (apdu.size() > 5) {
            const size_t lc = apdu[4];
            // Lc may promise more than was sent, so the span is cut to the bytes present.
            // wellFormed then comes out false and handle() refuses the command.
            data = apdu.subspan(5, std::min(lc, apdu.size() - 5));
            // With Lc = 8, a 13-byte APDU ends with its data and a 14-byte one has Le as its last
            // byte; another length is malformed.
            if (apdu.size() == 6 + lc) le = apdu[5 + lc] ? apdu[5 + lc] : 256;
            else wellFormed = lc != 0 && apdu.size() == 5 + lc;
        }
    }
    uint16_t p1p2() const { return uint16_t(p1 << 8 | p2); }
};

const Bytes IdCardSim::kStandardCardData{0x03, 0x14, 0x15, 0x92, 0x65, 0x35, 0x89, 0x79, 0x32};

IdCardSim::IdCardSim(Bytes atr) : atr_(std::move(atr)) {}

// The retry counter is left alone, so a power cycle does not give back lost PIN tries.
void IdCardSim::resetVolatile() {
    dir_ = Dir::Master;
    file_ = -1;
    envKey_ = -1;
    verified_ = false;
    pending_.clear();
}

// A body over 4096 bytes is cut to fit, and the length field states the cut length. A 700-byte
// body is stored after 02 BC; whatever lay beyond it stays in the file, so readers must go by the
// length field.
void IdCardSim::setCertificateBody(size_t set, const Bytes &body) {
    Bytes &file = sets_.at(set).certFile;
    const size_t n = std::min(body.size(), file.size() - 2);
    file[0] = uint8_t(n >> 8);
    file[1] = uint8_t(n);
    std::copy_n(body.begin(), n, file.begin() + 2);
}

Bytes IdCardSim::certificateBody(size_t set) const {
    const Bytes &file = sets_.at(set).certFile;
    // UPDATE BINARY can put any value in the length field, so it is limited to the bytes that
    // follow it: FF FF gives 4096, not 65535.
    const size_t n = std::min<size_t>(size_t(file[0]) << 8 | file[1], file.size() - 2);
    return Bytes(file.begin() + 2, file.begin() + 2 + long(n));
}

std::optional<Bytes> IdCardSim::storedCertificate(size_t set) const {
    const Bytes body = certificateBody(set);
    // A length field of 00 00 stands for a key set without a certificate.
    if (body.empty()) return std::nullopt;
    return gunzipMember(body);
}

void IdCardSim::giveCertificate(size_t set, const Bytes &der) { setCertificateBody(set, gzipMember(der)); }

Bytes IdCardSim::publicKeyReply(uint8_t tag, const Bytes &rsaKey) {
    // FF A0 xx { 7F 49 { 81 modulus } }, all with two-byte lengths.
    const uint8_t header[] = {0xFF, 0xA0, tag, 0x82, 0x01, 0x09, 0x7F, 0x49, 0x82, 0x01, 0x04, 0x81, 0x82, 0x01, 0x00};
    // The lengths in the header are nested and fixed: 01 04 is 260, the 4 bytes of 81 82 01 00
    // plus 256 modulus bytes, and 01 09 is 265, those 260 plus the 5 bytes from 7F to 04. They
    // hold only for a 256-byte modulus field.
    const Bytes modulus = rsa::modulus(rsaKey);
    Bytes out(sizeof header + kModulusLen, 0);
    std::copy(std::begin(header), std::end(header), out.begin());
    const size_t n = std::min(kModulusLen, modulus.size());
    // The modulus is aligned to the right, so a shorter one keeps leading zeros and the reply
    // stays 271 bytes long.
    std::copy_n(modulus.end() - long(n), n, out.end() - long(n));
    return out;
}

const Bytes &IdCardSim::testKey(size_t set) { return fixedSet(set).key; }

const Bytes &IdCardSim::testCertificate(size_t set) { return fixedSet(set).certificate; }

void IdCardSim::layOutStandard(IdCardSim &card) {
    card.cardData_ = kStandardCardData;
    for (size_t i = 0; i < 2; ++i) {
        // The file must have its full size before giveCertificate, which writes into it and does
        // not resize it.
        card.sets_[i] = KeySet{testKey(i), Bytes(kCertFileSize, 0)};
        card.giveCertificate(i, testCertificate(i));
    }
    card.pin_ = "1234";
    card.retries_ = kMaxRetries;
}

std::unique_ptr<IdCardSim> IdCardSim::standard(Bytes atr) {
    auto card = std::make_unique<IdCardSim>(std::move(atr));
    layOutStandard(*card);
    return card;
}

// ---------------------------------------------------------------- state

std::string IdCardSim::saveState() const {
    // One line per item, split at spaces when loaded. The PIN is written in hex so that its
    // characters cannot disturb this, and "-" marks a missing key. The count of generated keys is
    // not kept.
    std::ostringstream s;
    s << "idcard\n";
    s << "pin " << hex(Bytes(pin_.begin(), pin_.end())) << "\n";
    s << "retries " << retries_ << "\n";
    s << "carddata " << hex(cardData_) << "\n";
    for (size_t i = 0; i < sets_.size(); ++i)
        s << "keyset " << i << " " << (sets_[i].rsaKey ? hex(*sets_[i].rsaKey) : "-") << " "
          << hex(sets_[i].certFile) << "\n";
    return s.str();
}

bool IdCardSim::loadState(const std::string &state) {
    std::istringstream in(state);
    std::string line;
    if (!std::getline(in, line) || line != "idcard") return false;
    // Everything is parsed into a second card and copied over only at the end, so a state refused
    // halfway leaves this card as it was. Items absent from the text take the defaults of a new
    // card.
    IdCardSim next(atr_);
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string what, a, b, c;
        words >> what >> a >> b >> c;
        if (what == "pin") {
            auto v = unhex(a);
            if (!v) return false;
            next.pin_.assign(v->begin(), v->end());
        } else if (what == "retries") {
            next.retries_ = unsigned(std::stoul(a));
        } else if (what == "carddata") {
            auto v = unhex(a);
            if (!v) return false;
            next.cardData_ = *v;
        } else if (what == "keyset") {
            const size_t i = a == "1" ? 1 : 0;
            auto file = unhex(c);
            // readBinary, updateBinary and the length field rely on this fixed file size, so
            // another size is refused.
            if (!file || file->size() != kCertFileSize) return false;
            next.sets_[i].certFile = *file;
            if (b == "-") {
                next.sets_[i].rsaKey.reset();
            } else if (auto key = unhex(b)) {
                next.sets_[i].rsaKey = *key;
            } else {
                return false;
            }
        } else if (!what.empty()) {
            return false;
        }
    }
    sets_ = next.sets_;
    cardData_ = next.cardData_;
    pin_ = next.pin_;
    retries_ = next.retries_;
    // A loaded card starts like one just powered on, with the PIN unverified and the master file
    // current.
    resetVolatile();
    return true;
}

// ---------------------------------------------------------------- commands

Bytes IdCardSim::handle(std::span<const uint8_t> apdu) {
    if (apdu.size() < 4) return sw(kWrongLength);
    const Command c(apdu);
    if (c.cla != 0x00) return sw(kClaUnknown);
    if (!c.wellFormed) return sw(kWrongLength);
    // GET RESPONSE must be handled before the next line clears the waiting data. Another command
    // that gets this far discards that data, even if it then fails.
    if (c.ins == 0xC0) return getResponse(c);
    pending_.clear();
    switch (c.ins) {
    case 0xA4: return select(c);
    case 0xB0: return readBinary(c);
    case 0xD6: return updateBinary(c);
    case 0xCA: return getCardData(c);
    case 0xCB: return getPublicKey(c);
    case 0x20: return verify(c);
    case 0x46: return generate(c);
    case 0x22: return setEnvironment(c);
    case 0x88: return authenticate(c);
    default: return sw(kInsUnknown);
    }
}

Bytes IdCardSim::announce(Bytes data) {
    if (data.empty()) return sw(kOk);
    pending_ = std::move(data);
    // The low byte cannot express 256, so 256 or more waiting bytes are announced as 61 00. A
    // public key reply of 271 bytes gives 61 00, and once 256 bytes are fetched, 61 0F for the
    // remaining 15.
    return sw(uint16_t(0x6100 | (std::min<size_t>(pending_.size(), 256) & 0xFF)));
}

Bytes IdCardSim::getResponse(const Command &c) {
    if (c.p1p2() != 0 || !c.le || !c.data.empty()) return sw(kWrongP1P2);
    if (pending_.empty()) return sw(kConditions);
    // Asking for too much returns nothing and keeps the data; the status carries the right length
    // for a repeated command.
    if (*c.le > pending_.size()) return sw(uint16_t(0x6C00 | (pending_.size() & 0xFF)));
    Bytes out(pending_.begin(), pending_.begin() + long(*c.le));
    pending_.erase(pending_.begin(), pending_.begin() + long(*c.le));
    if (pending_.empty()) return withSw(std::move(out), kOk);
    return withSw(std::move(out), uint16_t(0x6100 | (std::min<size_t>(pending_.size(), 256) & 0xFF)));
}

Bytes IdCardSim::select(const Command &c) {
    if (c.data.size() != 2 || c.le) return sw(kWrongLength);
    if (c.p2 != 0x0C) return sw(kWrongP1P2);
    // The same identifier can name different things: 01 01 is the key directory under the master
    // file but the first certificate file inside the certificate directory. P1 tells them apart,
    // and a failed selection changes nothing.
    const uint16_t fid = uint16_t(c.data[0] << 8 | c.data[1]);
    switch (c.p1) {
    case 0x00:  // the master file
        if (fid != 0x3F00) return sw(kNotFound);
        dir_ = Dir::Master;
        file_ = -1;
        return sw(kOk);
    case 0x01:  // a directory in the current one
        if (dir_ != Dir::Master || (fid != 0x0801 && fid != 0x0101)) return sw(kNotFound);
        dir_ = fid == 0x0801 ? Dir::Certificates : Dir::Keys;
        // A file belongs to its directory, so changing directory drops it. The verified PIN and
        // the chosen key are kept.
        file_ = -1;
        return sw(kOk);
    case 0x02:  // a file in the current directory
        if (dir_ != Dir::Certificates || (fid != 0x0101 && fid != 0x0102)) return sw(kNotFound);
        file_ = fid == 0x0101 ? 0 : 1;
        return sw(kOk);
    default: return sw(kWrongP1P2);
    }
}

Bytes IdCardSim::readBinary(const Command &c) {
    if (!c.le || !c.data.empty()) return sw(kWrongLength);
    // With the top bit of P1 set, the command would name a file by short identifier, which is not
    // supported; offsets therefore end at 7FFF.
    if (c.p1 & 0x80) return sw(kNoSfi);
    if (file_ < 0) return sw(kNoCurrentEf);
    const Bytes &file = sets_[size_t(file_)].certFile;
    const size_t offset = c.p1p2();
    if (offset >= file.size()) return sw(kWrongOffset);
    const size_t n = std::min(*c.le, file.size() - offset);
    Bytes out(file.begin() + long(offset), file.begin() + long(offset + n));
    // A read past the end returns what is left with a warning status: at offset 4000, Le = 256
    // yields 98 bytes and 62 82.
    return withSw(std::move(out), n < *c.le ? kEndOfFile : kOk);
}

Bytes IdCardSim::updateBinary(const Command &c) {
    if (c.data.empty() || c.le) return sw(kWrongLength);
    if (c.p1 & 0x80) return sw(kNoSfi);
    if (file_ < 0) return sw(kNoCurrentEf);
    if (!verified_) return sw(kSecurity);
    Bytes &file = sets_[size_t(file_)].certFile;
    const size_t offset = c.p1p2();
    if (offset >= file.size()) return sw(kWrongOffset);
    // A write that does not fit is refused whole, so the file never grows or gets part of the
    // data.
    if (c.data.size() > file.size() - offset) return sw(kNoSpace);
    std::copy(c.data.begin(), c.data.end(), file.begin() + long(offset));
    return sw(kOk);
}

Bytes IdCardSim::getCardData(const Command &c) {
    if (c.p1p2() != 0xDF01) return sw(kNoData);
    if (!c.le || !c.data.empty()) return sw(kWrongLength);
    if (dir_ != Dir::Master) return sw(kNoData);
    // Le must be the exact size; for the standard nine bytes, another Le, including 00 for 256, is
    // answered with 6C 09.
    if (*c.le != cardData_.size()) return sw(uint16_t(0x6C00 | cardData_.size()));
    return withSw(cardData_, kOk);
}

Bytes IdCardSim::getPublicKey(const Command &c) {
    if (c.p1p2() != 0x3FFF) return sw(kWrongP1P2);
    if (c.le) return sw(kWrongLength);
    const auto &d = c.data;
    // The query is a fixed template in which only the fifth byte varies: 07 asks for key set 0 and
    // 08 for key set 1.
    if (d.size() != 11 || !equal(d.first(4), {0x4D, 0x09, 0xFF, 0xA0}) ||
        !equal(d.subspan(5), {0x05, 0x7F, 0x49, 0x02, 0x81, 0x00}) || (d[4] != 0x07 && d[4] != 0x08))
        return sw(kWrongData);
    if (dir_ != Dir::Keys) return sw(kNoData);
    const KeySet &ks = sets_[d[4] == 0x07 ? 0 : 1];
    return announce(ks.rsaKey ? publicKeyReply(d[4], *ks.rsaKey) : noKeyReply());
}

Bytes IdCardSim::verify(const Command &c) {
    if (c.p1 != 0x00) return sw(kWrongP1P2);
    if (c.p2 != 0x02) return sw(kNoData);
    if (c.data.size() != kPinBlockLen || c.le) return sw(kWrongLength);
    // This comes before the comparison, so once the counter is at zero even the right PIN is
    // refused. A wrong length is rejected earlier and costs no try.
    if (retries_ == 0) return sw(kPinBlocked);
    std::string block = pin_;
    // PIN "1234" becomes the eight characters "12340000", which the command must match in full.
    block.resize(kPinBlockLen, '0');
    if (std::equal(c.data.begin(), c.data.end(), block.begin(), block.end())) {
        retries_ = kMaxRetries;
        verified_ = true;
        return sw(kOk);
    }
    // A wrong PIN also ends an earlier verification. From three tries the answers are 63 C2, 63 C1
    // and then 69 83.
    verified_ = false;
    --retries_;
    return sw(retries_ == 0 ? kPinBlocked : uint16_t(0x63C0 | retries_));
}

Bytes IdCardSim::generate(const Command &c) {
    if (c.p1 != 0x02 || c.p2 != 0x00) return sw(kWrongP1P2);
    const auto &d = c.data;
    if (d.size() != 5 || !equal(d.first(4), {0xA4, 0x03, 0x84, 0x01})) return sw(kWrongData);
    if (dir_ != Dir::Keys) return sw(kNoData);
    if (d[4] != kKeyReference[0] && d[4] != kKeyReference[1]) return sw(kNoData);
    if (!verified_) return sw(kSecurity);
    // The old key is replaced only after generation succeeds. The certificate file is not touched,
    // so it may still hold a certificate over the old key.
    Bytes key = rsa::generate(2048);
    if (key.empty()) return sw(0x6F00);
    sets_[d[4] == kKeyReference[0] ? 0 : 1].rsaKey = std::move(key);
    ++generated_;
    return sw(kOk);
}

Bytes IdCardSim::setEnvironment(const Command &c) {
    if (c.p1 != 0x41 || c.p2 != 0xA4) return sw(kWrongP1P2);
    const auto &d = c.data;
    if (d.size() != 9 || !equal(d.first(5), {0x95, 0x01, 0x40, 0x84, 0x01}) ||
        !equal(d.subspan(6), {0x80, 0x01, 0x02}))
        return sw(kWrongData);
    // Key references 87 and 88 give sets 0 and 1. A refused command leaves the earlier choice in
    // force.
    const int set = d[5] == kKeyReference[0] ? 0 : d[5] == kKeyReference[1] ? 1 : -1;
    if (set < 0 || !sets_[size_t(set)].rsaKey) return sw(kNoData);
    envKey_ = set;
    return sw(kOk);
}

Bytes IdCardSim::authenticate(const Command &c) {
    if (c.p1 != 0x02 || c.p2 != 0x00) return sw(kWrongP1P2);
    if (c.data.empty() || c.le) return sw(kWrongLength);
    if (envKey_ < 0) return sw(kConditions);
    if (!verified_) return sw(kSecurity);
    // The environment keeps an index, not a key, so a key generated after it was set is the one
    // that signs.
    const KeySet &ks = sets_[size_t(envKey_)];
    if (!ks.rsaKey) return sw(kNoData);
    if (c.data.size() > kModulusLen - 11) return sw(kWrongLength);
    // The command carries no Le, so the signature is not returned here but waits for GET RESPONSE.
    return announce(rsa::sign(*ks.rsaKey, c.data));
}

}  // namespace sim
