#include "EToken72KSim.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>

namespace sim {
namespace {

// Status words of the applet.
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongPin = 0x6413;
constexpr uint16_t kNotLoggedIn = 0x6414;  // key generation
constexpr uint16_t kKindAbsent = 0x6419;
constexpr uint16_t kContainerAbsent = 0x6428;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSecurity = 0x6982;
constexpr uint16_t kPinBlocked = 0x6983;
constexpr uint16_t kConditions = 0x6985;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNotFound = 0x6A82;
constexpr uint16_t kNoSpace = 0x6A84;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kNoObject = 0x6A88;
constexpr uint16_t kExists = 0x6A89;
constexpr uint16_t kInsUnknown = 0x6D00;
constexpr uint16_t kClaUnknown = 0x6E00;

const uint8_t kAid[10] = {0, 0, 0, 0, 0, 0, 1, 2, 3, 0};

const char kTestKeyPem[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEogIBAAKCAQEApSzks0Emi5WXV7ITPbLNId9PwdR+vvISK43gn4PustLs+w5e\n"
    "A6/hls6mPVJEFLWS9OqmEorOtaRejSxAPxv54g7tz4tsGc4tjnC4irqLDDZpTvak\n"
    "TPQMlKAfTKeFURpYMkDj2XAcvEuVqZJ+Trg3rBAKg4N12+YWLXDIuyZD/RY8r6I/\n"
    "7rXn41NlNl/EFmh3PVYN6sIH77hoXKenKNx0AqsCcycGZreJBHsJCvfH3wPdrwsX\n"
    "fi8LuD8dgHzkOsEcee8meQylO/gYBaKBQKYs/AHCzHw65JR9CcmmVH1ZT29DmjR2\n"
    "3ktdyt7Y/SMvYvKg3q05TRYyETTM9lBjZx7ttwIDAQABAoIBAE9lSvFXKb4Cw+Kl\n"
    "eFY58hyMCPx0tg/2sAE7i3NhqYVPmhX7i/ldu6QP5RyoxIzn0qHjgLx8+GubfM+D\n"
    "K8aqHe0pm+odbHLjBkbnq+0TSe8u4GPSbpuG2909Mo5YH98iOK6/Pkawez+PXXtL\n"
    "LWeNaUVN2J/quuZerN5ezj4XYKrwFOTyebY0abWdh8c2eoVsoTEZcuENloLCnKxI\n"
    "bg/gLuKbktKj06HDMQkCAxIr6o3K87XsJMsc+nk2PekcIeDvQsMGWgQUmvOU1Y8D\n"
    "wufK9338cH8HvCYn7Dakrdcrh76V51QvIj7asUU23wZgvsyFlu712viRWyr2movH\n"
    "lj2SZpECgYEA4aYxNH5GOQwtO6gNw6PjRmNqcrxV6jg7LGYTsYMOHwKGr4LRPGdR\n"
    "c1V/t3CLsO7KD1NxTw1oWS1oWao+UoSmEg7Nj/fcYdE5L2j4J/0IOYIbgHcnEbAD\n"
    "kKou0i1wvEB7h46mjGRwNDqDgX/aXbhgDsd2QVGaeACFix/g8oVEjQMCgYEAu2Rl\n"
    "7B1Askkrar2MnKveFuGaTyVhxDmqhP8iYZjiBj+nllqwZZ9zdFKfv8Odipi9gfY/\n"
    "o2whMne4O5wsHTOeJ9V/ZDLDWBKsPbKD0Em6qNnn9jV5m1FuROHhjrzK7Y7qEJNw\n"
    "/5rbspwCTmTTXaBUfScFvTVTKWECKtpVvrEfHD0CgYAXL4pyyF7S0ct8C8KOTbK2\n"
    "stRnQa7aSDjcUQjI/pxe11WbhyeUu1EFNs3OvYO9BGxCsuI7qzcDosTMIdARjou5\n"
    "40d/+YntiyADHRgSk89aiWHmC1g6Wwmivbnd4slorn+C6Ed4uYFF/JUyoz5+zskf\n"
    "+6LNB2OF3RfbucTVZpgqnQKBgFkXVHW7OqUIsIGg+JcMBxytyaVTSnX2TKHKgtgP\n"
    "zXXXEaAkIbVO558oIRcUs3PPRlnhb0QNBoNt88Mzbq27erfJgzVqBQF8bzMuCgke\n"
    "5IWeg+/EYLp9LoXFNm2cSIZE6fdTgeekAkuabGZE/VCIB2MxCEN6dL05h8RD5Xwx\n"
    "zW6pAoGAHpI8StWd1ND3Wy3xvMhYYQJ0uqjz4o7YgY8VsU0ZCwNavcoNlQcKpfpU\n"
    "++SuBctCVsIwq/FlHZvdAiRwgknFEpy1uaerPU+tIDrMkpCnfTmnCKcF8x62iI6x\n"
    "/9WnF99lRqr1T92lF+Qei9+7u71BnM8SEJkNdptxQpoVnbk+NZU=\n"
    "-----END RSA PRIVATE KEY-----\n";

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey loadKey(const Bytes &der) {
    const unsigned char *p = der.data();
    return Pkey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size())));
}

Bytes keyDer(EVP_PKEY *key) {
    unsigned char *out = nullptr;
    int n = i2d_PrivateKey(key, &out);
    if (n <= 0) return {};
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

Bytes digest(const EVP_MD *md, std::initializer_list<std::pair<const void *, size_t>> parts) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (auto &[p, n] : parts) EVP_DigestUpdate(ctx, p, n);
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    out.resize(len);
    return out;
}

Bytes reversed(std::span<const uint8_t> s) { return Bytes(s.rbegin(), s.rend()); }

Bytes gzipBody(const Bytes &data) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&zs, uLong(data.size())) + 32);
    zs.next_in = const_cast<Bytes::value_type *>(data.data());
    zs.avail_in = uInt(data.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

std::optional<Bytes> unhex(const std::string &s) {
    if (s.size() % 2) return std::nullopt;
    Bytes b;
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v;
        if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return std::nullopt;
        b.push_back(uint8_t(v));
    }
    return b;
}

std::string optHex(const std::optional<Bytes> &b) { return b ? hex(*b) : "-"; }

}  // namespace

EToken72KSim::EToken72KSim() {
    serial_ = Bytes{'E', 'T', '7', '2', 'K', '0', '0', '0', '1', '2', '3', '4'};
    serial_.resize(21, 0);
}

Bytes EToken72KSim::atr() const { return atrs::ET72K; }

void EToken72KSim::powerOff() {
    selected_ = false;
    resetVolatile();
}

void EToken72KSim::resetVolatile() {
    loggedIn_ = false;
    uploadSize_.reset();
    upload_.clear();
    block_.fill(0);
    blockPieces_ = 0;
    rsaSignature_.clear();
    gostSecondHalf_.clear();
    certName_.reset();
}

EToken72KSim::Container *EToken72KSim::find(const Bytes &name) {
    for (auto &c : containers_)
        if (c.name == name) return &c;
    return nullptr;
}

EToken72KSim::Container &EToken72KSim::addContainer(Bytes name) {
    containers_.push_back(Container{std::move(name), {}, false, {}, {}});
    return containers_.back();
}

void EToken72KSim::giveGostPair(Container &c) {
    c.gostPrivate = digest(EVP_sha256(), {{"gost-private", 12}, {c.name.data(), c.name.size()}});
    c.gostPublic = true;
}

void EToken72KSim::giveTestRsaKey(Container &c) { c.rsaKey = testRsaKey(); }

void EToken72KSim::giveCertificate(Container &c, const Bytes &der) { c.certificate = gzipBody(der); }

Bytes EToken72KSim::gostPublic(const Bytes &priv) {
    return digest(EVP_sha512(), {{"gost-public", 11}, {priv.data(), priv.size()}});
}

Bytes EToken72KSim::gostSignature(const Bytes &priv, const Bytes &data) {
    return digest(EVP_sha512(),
                  {{"gost-sign", 9}, {priv.data(), priv.size()}, {data.data(), data.size()}});
}

Bytes EToken72KSim::testRsaKey() {
    static const Bytes der = [] {
        BIO *bio = BIO_new_mem_buf(kTestKeyPem, -1);
        Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        return keyDer(key.get());
    }();
    return der;
}

Bytes EToken72KSim::rsaModulus(const Bytes &rsaKey) {
    Pkey key = loadKey(rsaKey);
    BIGNUM *n = nullptr;
    if (!key || !EVP_PKEY_get_bn_param(key.get(), "n", &n)) return {};
    Bytes out(size_t(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
}

Bytes EToken72KSim::rsaPublicKeyDer(const Bytes &rsaKey) {
    Pkey key = loadKey(rsaKey);
    unsigned char *out = nullptr;
    int n = key ? i2d_PUBKEY(key.get(), &out) : 0;
    if (n <= 0) return {};
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

bool EToken72KSim::rsaVerify(const Bytes &rsaKey, const Bytes &data, const Bytes &sig) {
    Pkey key = loadKey(rsaKey);
    if (!key) return false;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

Bytes EToken72KSim::testCertificate() {
    static const Bytes der = [] {
        Bytes keyBytes = testRsaKey();
        Pkey key = loadKey(keyBytes);
        X509 *x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1A2B3C4D);
        ASN1_TIME_set_string(X509_getm_notBefore(x), "150218093000Z");
        ASN1_TIME_set_string(X509_getm_notAfter(x), "250217093000Z");
        X509_NAME *name = X509_NAME_new();
        const std::pair<const char *, const char *> rdns[] = {
            {"C", "KZ"}, {"ST", "Almaty"}, {"L", "Almaty"},
            {"O", "Test Org"}, {"OU", "Test Unit"}, {"CN", "Test eToken"}};
        for (auto &[field, value] : rdns)
            X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>(value), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_subject_name(x, name);
        X509_NAME_free(name);
        X509_set_pubkey(x, key.get());
        X509_sign(x, key.get(), EVP_sha256());
        unsigned char *out = nullptr;
        int n = i2d_X509(x, &out);
        Bytes result(out, out + n);
        OPENSSL_free(out);
        X509_free(x);
        return result;
    }();
    return der;
}

Bytes EToken72KSim::gunzip(const Bytes &body) {
    z_stream zs{};
    inflateInit2(&zs, 15 + 16);
    Bytes out(65536);
    zs.next_in = const_cast<Bytes::value_type *>(body.data());
    zs.avail_in = uInt(body.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    int rc = inflate(&zs, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
    inflateEnd(&zs);
    return out;
}

std::unique_ptr<EToken72KSim> EToken72KSim::standard() {
    auto card = std::make_unique<EToken72KSim>();
    layOutStandard(*card);
    return card;
}

void EToken72KSim::layOutStandard(EToken72KSim &card) {
    Container &rsa = card.addContainer(Bytes{'R', 'S', 'A', 'K', 'E', 'Y', '-', '0', '0', '0', '0', '1'});
    giveTestRsaKey(rsa);
    giveCertificate(rsa, testCertificate());
    Container &gost = card.addContainer(Bytes{'G', 'O', 'S', 'T', 'K', 'E', 'Y', '-', '0', '0', '0', '1'});
    giveGostPair(gost);
}

// ------------------------------------------------------------ persistence

std::string EToken72KSim::saveState() const {
    std::ostringstream out;
    out << "et72k 1\n";
    out << "serial " << hex(serial_) << "\n";
    out << "pin " << hex(Bytes(pin_.begin(), pin_.end())) << "\n";
    out << "retries " << retries_ << "\n";
    for (auto &c : containers_)
        out << "container " << hex(c.name) << " " << optHex(c.gostPrivate) << " "
            << (c.gostPublic ? 1 : 0) << " " << optHex(c.rsaKey) << " " << optHex(c.certificate)
            << "\n";
    return out.str();
}

bool EToken72KSim::loadState(const std::string &state) {
    std::istringstream in(state);
    std::string tag, value;
    if (!(in >> tag >> value) || tag != "et72k" || value != "1") return false;
    std::vector<Container> containers;
    Bytes serial;
    std::string pin;
    unsigned retries = kMaxRetries;
    auto opt = [](const std::string &s, std::optional<Bytes> &to) {
        if (s == "-") return true;
        to = unhex(s);
        return to.has_value();
    };
    while (in >> tag) {
        if (tag == "serial" || tag == "pin") {
            std::optional<Bytes> b;
            if (!(in >> value) || !(b = unhex(value))) return false;
            if (tag == "serial") serial = *b;
            else pin.assign(b->begin(), b->end());
        } else if (tag == "retries") {
            if (!(in >> retries)) return false;
        } else if (tag == "container") {
            std::string name, gost, rsa, cert;
            int pub = 0;
            if (!(in >> name >> gost >> pub >> rsa >> cert)) return false;
            Container c;
            std::optional<Bytes> n;
            if (!opt(name, n) || !n || !opt(gost, c.gostPrivate) || !opt(rsa, c.rsaKey) ||
                !opt(cert, c.certificate))
                return false;
            c.name = *n;
            c.gostPublic = pub != 0;
            containers.push_back(std::move(c));
        } else {
            return false;
        }
    }
    containers_ = std::move(containers);
    serial_ = std::move(serial);
    pin_ = std::move(pin);
    retries_ = retries;
    powerOff();
    return true;
}

// ------------------------------------------------------------ commands

Bytes EToken72KSim::handle(std::span<const uint8_t> apdu) {
    if (apdu.size() < 5) return sw(kWrongLength);
    uint8_t cla = apdu[0], ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
    std::span<const uint8_t> data;
    if (apdu.size() > 5) {
        data = apdu.subspan(5);
        if (data.size() != apdu[4]) return sw(kWrongLength);
    }
    if (cla == 0x00 && ins == 0xA4) return select(apdu);
    if (cla != 0x80) return sw(kClaUnknown);
    if (!selected_) return sw(kInsUnknown);
    switch (ins) {
    case 0x15:
        if (p1 == 0x20) {  // initialise applet variables: also ends the login
            resetVolatile();
            return sw(kOk);
        }
        if (p1 == 0x10) return withSw(serial_, kOk);
        return sw(kWrongP1P2);
    case 0x10:
        return pinCommand(p1, data);
    case 0x12:
        return objectCommand(p1, p2, data);
    case 0x11:
        return keyCommand(p1, data);
    case 0x14:
        return signCommand(p1, p2, data);
    default:
        return sw(kInsUnknown);
    }
}

Bytes EToken72KSim::select(std::span<const uint8_t> apdu) {
    if (apdu.size() != 15 || apdu[2] != 0x04 || apdu[3] != 0x00 || apdu[4] != 10 ||
        std::memcmp(apdu.data() + 5, kAid, 10) != 0)
        return sw(kNotFound);
    selected_ = true;
    resetVolatile();
    return sw(kOk);
}

Bytes EToken72KSim::pinCommand(uint8_t p1, std::span<const uint8_t> data) {
    if (retries_ == 0) return sw(kPinBlocked);
    auto check = [&](std::span<const uint8_t> pin) {
        if (pin.size() == pin_.size() && std::equal(pin.begin(), pin.end(), pin_.begin())) {
            retries_ = kMaxRetries;
            return true;
        }
        --retries_;
        return false;
    };
    if (p1 == 0x20) {  // verify
        if (!check(data)) {
            loggedIn_ = false;
            return sw(kWrongPin);
        }
        loggedIn_ = true;
        return sw(kOk);
    }
    if (p1 == 0x10) {  // change: oldLen newLen old new
        if (data.size() < 2 || data.size() != size_t(2 + data[0] + data[1])) return sw(kWrongLength);
        if (!check(data.subspan(2, data[0]))) return sw(kWrongPin);
        auto pin = data.subspan(2 + data[0], data[1]);
        pin_.assign(pin.begin(), pin.end());
        return sw(kOk);
    }
    return sw(kWrongP1P2);
}

EToken72KSim::Container *EToken72KSim::namedContainer(std::span<const uint8_t> data, size_t at) {
    if (data.size() < at + 2 || data[at] != 0 || data.size() < at + 2 + data[at + 1]) return nullptr;
    return find(Bytes(data.begin() + long(at) + 2, data.begin() + long(at) + 2 + data[at + 1]));
}

Bytes EToken72KSim::objectCommand(uint8_t p1, uint8_t p2, std::span<const uint8_t> data) {
    auto offsetOf = [&](size_t at) { return size_t(data[at]) << 8 | data[at + 1]; };
    switch (p1) {
    case 0x22:  // container count
        return withSw({uint8_t(containers_.size() >> 8), uint8_t(containers_.size())}, kOk);
    case 0x21: {  // container name by index
        if (data.size() != 2 || data[0] != 0) return sw(kWrongLength);
        if (data[1] >= containers_.size()) return sw(kNotFound);
        return withSw(containers_[data[1]].name, kOk);
    }
    case 0x44: {  // probe: 00 n name 00 t
        if (data.size() < 4 || data.size() != size_t(data[1]) + 4 || data[data.size() - 2] != 0)
            return sw(kWrongLength);
        Container *c = find(Bytes(data.begin() + 2, data.end() - 2));
        if (!c) return sw(kContainerAbsent);
        bool present = false;
        switch (data.back()) {
        case 0: present = c->gostPrivate.has_value(); break;
        case 1: present = c->gostPrivate.has_value() && c->gostPublic; break;
        case 2: present = c->certificate.has_value(); break;
        case 3: present = c->rsaKey.has_value(); break;
        default: return sw(kWrongData);
        }
        return sw(present ? kOk : kKindAbsent);
    }
    case 0x40: {  // certificate upload: size, then pieces
        if (!loggedIn_) return sw(kSecurity);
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
        if (upload_.size() + data[1] > *uploadSize_) return sw(kNoSpace);
        upload_.insert(upload_.end(), data.begin() + 2, data.end());
        return sw(kOk);
    }
    case 0x42: {  // bind the uploaded certificate to a container
        if (!loggedIn_) return sw(kSecurity);
        Container *c = namedContainer(data, 0);
        if (!c) return sw(kNotFound);
        if (!uploadSize_ || upload_.size() != *uploadSize_) return sw(kConditions);
        c->certificate = upload_;
        uploadSize_.reset();
        upload_.clear();
        return sw(kOk);
    }
    case 0x49: {  // signature block piece: 00 off + 32 bytes
        if (data.size() != 34 || data[0] != 0) return sw(kWrongLength);
        if (data[1] % 32) return sw(kWrongP1P2);
        std::copy(data.begin() + 2, data.end(), block_.begin() + data[1]);
        blockPieces_ |= 1u << (data[1] / 32);
        return sw(kOk);
    }
    case 0x48: {  // signature piece
        if (data.size() != 2) return sw(kWrongLength);
        size_t off = offsetOf(0);
        if (rsaSignature_.empty()) return sw(kConditions);
        if (off >= rsaSignature_.size()) return sw(kWrongP1P2);
        size_t n = std::min<size_t>(32, rsaSignature_.size() - off);
        return withSw(Bytes(rsaSignature_.begin() + long(off), rsaSignature_.begin() + long(off + n)), kOk);
    }
    case 0x30: {  // delete container
        if (!loggedIn_) return sw(kSecurity);
        Container *c = namedContainer(data, 0);
        if (!c) return sw(kNotFound);
        if (certName_ == c->name) certName_.reset();
        containers_.erase(containers_.begin() + (c - containers_.data()));
        return sw(kOk);
    }
    case 0x47: {  // RSA public key: oH oL 00 n name; P2 00 header, 01 modulus part
        if (data.size() < 4) return sw(kWrongLength);
        Container *c = namedContainer(data, 2);
        if (!c) return sw(kNotFound);
        if (!c->rsaKey) return sw(kNoObject);
        Bytes modulus = rsaModulus(*c->rsaKey);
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
        size_t head = p1 == 0x20 ? 2 : 4;
        if (data.size() != head + 13 || data[head] != 12) return sw(kWrongLength);
        if (!loggedIn_) return sw(kNotLoggedIn);
        Bytes name(data.begin() + long(head) + 1, data.end());
        if (find(name)) return sw(kExists);
        if (p1 == 0x20) {
            Container &c = addContainer(name);
            giveGostPair(c);
            Bytes pub = gostPublic(*c.gostPrivate);
            return withSw(reversed(std::span(pub).first(32)), kOk);
        }
        unsigned bits = unsigned(data[0]) << 8 | data[1];
        Pkey key(EVP_RSA_gen(bits));
        if (!key) return sw(kWrongData);
        addContainer(name).rsaKey = keyDer(key.get());
        return sw(kOk);
    }
    case 0x25:  // GOST signature, second half
        if (gostSecondHalf_.empty()) return sw(kConditions);
        return withSw(std::exchange(gostSecondHalf_, {}), kOk);
    case 0x21:    // GOST public key, first half
    case 0x24: {  // second half
        Container *c = namedContainer(data, 0);
        if (!c) return sw(kNotFound);
        if (!c->gostPrivate || !c->gostPublic) return sw(kNoObject);
        Bytes pub = gostPublic(*c->gostPrivate);
        return withSw(reversed(std::span(pub).subspan(p1 == 0x21 ? 0 : 32, 32)), kOk);
    }
    default:
        return sw(kWrongP1P2);
    }
}

Bytes EToken72KSim::signCommand(uint8_t p1, uint8_t p2, std::span<const uint8_t> data) {
    if (p1 == 0x10) {  // GOST: 00 n name data-reversed
        if (data.size() < 2 || data[0] != 0 || data.size() < size_t(data[1]) + 2)
            return sw(kWrongLength);
        Container *c = find(Bytes(data.begin() + 2, data.begin() + 2 + data[1]));
        if (!loggedIn_) return sw(kSecurity);
        if (!c) return sw(kNotFound);
        if (!c->gostPrivate) return sw(kNoObject);
        Bytes sig = gostSignature(*c->gostPrivate, reversed(data.subspan(2 + data[1])));
        gostSecondHalf_ = reversed(std::span(sig).subspan(32, 32));
        return withSw(reversed(std::span(sig).first(32)), kOk);
    }
    if (p1 == 0x52 && p2 == 0x77) {  // RSA: 01 00 00 n name
        if (data.size() < 4 || data[0] != 0x01 || data[1] != 0x00) return sw(kWrongLength);
        Container *c = namedContainer(data, 2);
        if (!loggedIn_) return sw(kSecurity);
        if (!c) return sw(kNotFound);
        if (!c->rsaKey) return sw(kNoObject);
        return rsaSign(*c);
    }
    return sw(kWrongP1P2);
}

Bytes EToken72KSim::rsaSign(Container &c) {
    if (blockPieces_ != 0xFF) return sw(kConditions);
    blockPieces_ = 0;
    Pkey key = loadKey(*c.rsaKey);
    EVP_PKEY_CTX *ctx = key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr;
    Bytes sig(256);
    size_t len = sig.size();
    bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
              EVP_PKEY_sign(ctx, sig.data(), &len, block_.data(), block_.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return sw(kWrongData);
    sig.resize(len);
    rsaSignature_ = std::move(sig);
    return sw(kOk);
}

}  // namespace sim
