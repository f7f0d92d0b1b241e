#include "AppletSim.h"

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


}  // namespace

AppletSim::AppletSim(std::string stateTag, Bytes aid, uint8_t verifyP1, uint8_t changePinP1)
    : stateTag_(std::move(stateTag)), aid_(std::move(aid)), verifyP1_(verifyP1), changePinP1_(changePinP1) {}

void AppletSim::powerOff() {
    selected_ = false;
    resetVolatile();
}

void AppletSim::resetVolatile() { loggedIn_ = false; }

AppletSim::Container *AppletSim::find(const Bytes &name) {
    for (auto &c : containers_)
        if (c.name == name) return &c;
    return nullptr;
}

AppletSim::Container &AppletSim::addContainer(Bytes name) {
    containers_.push_back(Container{std::move(name), {}, false, {}, {}});
    return containers_.back();
}

void AppletSim::giveGostPair(Container &c) {
    c.gostPrivate = digest(EVP_sha256(), {{"gost-private", 12}, {c.name.data(), c.name.size()}});
    c.gostPublic = true;
}

void AppletSim::giveTestRsaKey(Container &c) { c.rsaKey = testRsaKey(); }

void AppletSim::giveCertificate(Container &c, const Bytes &der) { c.certificate = gzipBody(der); }

Bytes AppletSim::gostPublic(const Bytes &priv) {
    return digest(EVP_sha512(), {{"gost-public", 11}, {priv.data(), priv.size()}});
}

Bytes AppletSim::gostSignature(const Bytes &priv, const Bytes &data) {
    return digest(EVP_sha512(),
                  {{"gost-sign", 9}, {priv.data(), priv.size()}, {data.data(), data.size()}});
}

Bytes AppletSim::testRsaKey() {
    static const Bytes der = [] {
        BIO *bio = BIO_new_mem_buf(kTestKeyPem, -1);
        Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        return keyDer(key.get());
    }();
    return der;
}

Bytes AppletSim::rsaModulus(const Bytes &rsaKey) {
    Pkey key = loadKey(rsaKey);
    BIGNUM *n = nullptr;
    if (!key || !EVP_PKEY_get_bn_param(key.get(), "n", &n)) return {};
    Bytes out(size_t(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
}

Bytes AppletSim::rsaPublicKeyDer(const Bytes &rsaKey) {
    Pkey key = loadKey(rsaKey);
    unsigned char *out = nullptr;
    int n = key ? i2d_PUBKEY(key.get(), &out) : 0;
    if (n <= 0) return {};
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

bool AppletSim::rsaVerify(const Bytes &rsaKey, const Bytes &data, const Bytes &sig) {
    Pkey key = loadKey(rsaKey);
    if (!key) return false;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

Bytes AppletSim::testCertificate() {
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

Bytes AppletSim::gunzip(const Bytes &body) {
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

// ------------------------------------------------------------ persistence

std::string AppletSim::hex(const Bytes &b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

std::optional<Bytes> AppletSim::unhex(const std::string &s) {
    if (s.size() % 2) return std::nullopt;
    Bytes b;
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v;
        if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return std::nullopt;
        b.push_back(uint8_t(v));
    }
    return b;
}

std::string AppletSim::optHex(const std::optional<Bytes> &b) { return b ? hex(*b) : "-"; }

std::string AppletSim::saveState() const {
    std::ostringstream out;
    out << stateTag_ << " 1\n";
    saveExtra(out);
    out << "pin " << hex(Bytes(pin_.begin(), pin_.end())) << "\n";
    out << "retries " << retries_ << "\n";
    for (auto &c : containers_)
        out << "container " << hex(c.name) << " " << optHex(c.gostPrivate) << " "
            << (c.gostPublic ? 1 : 0) << " " << optHex(c.rsaKey) << " " << optHex(c.certificate)
            << "\n";
    return out.str();
}

bool AppletSim::loadState(const std::string &state) {
    std::istringstream in(state);
    std::string tag, value;
    if (!(in >> tag >> value) || tag != stateTag_ || value != "1") return false;
    std::vector<Container> containers;
    std::string pin;
    unsigned retries = kMaxRetries;
    auto opt = [](const std::string &s, std::optional<Bytes> &to) {
        if (s == "-") return true;
        to = unhex(s);
        return to.has_value();
    };
    while (in >> tag) {
        if (tag == "pin") {
            std::optional<Bytes> b;
            if (!(in >> value) || !(b = unhex(value))) return false;
            pin.assign(b->begin(), b->end());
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
        } else if (!loadExtra(tag, in)) {
            return false;
        }
    }
    containers_ = std::move(containers);
    pin_ = std::move(pin);
    retries_ = retries;
    powerOff();
    return true;
}

// ------------------------------------------------------------ commands

Bytes AppletSim::handle(std::span<const uint8_t> apdu) {
    if (apdu.size() < 5) return sw(kWrongLength);
    Apdu a{apdu[0], apdu[1], apdu[2], apdu[3], {}, false};
    if (apdu.size() > 5) {
        size_t lc = apdu[4], at = 5;
        if (lc == 0 && apdu.size() >= 7) {
            a.extended = true;
            lc = size_t(apdu[5]) << 8 | apdu[6];
            at = 7;
        }
        a.data = apdu.subspan(at);
        if (a.data.size() != lc) return sw(kWrongLength);
    }
    if (a.cla == 0x00 && a.ins == 0xA4) {
        if (a.p1 != 0x04 || a.p2 != 0x00 || a.extended || !std::equal(a.data.begin(), a.data.end(), aid_.begin(), aid_.end()))
            return sw(kNotFound);
        selected_ = true;
        resetVolatile();
        return sw(kOk);
    }
    if (a.cla != 0x80) return sw(kClaUnknown);
    if (!selected_) return sw(kInsUnknown);
    if (a.ins == 0x15 && a.p1 == 0x20) {  // also ends the login
        resetVolatile();
        return sw(kOk);
    }
    if (a.ins == 0x10 && a.p1 == verifyP1_) return verifyPin(a.data);
    if (a.ins == 0x10 && a.p1 == changePinP1_) return changePin(a.data);
    return command(a);
}

Bytes AppletSim::verifyPin(std::span<const uint8_t> pin) {
    if (retries_ == 0) return sw(kPinBlocked);
    if (pin.size() != pin_.size() || !std::equal(pin.begin(), pin.end(), pin_.begin())) {
        --retries_;
        loggedIn_ = false;
        return sw(kWrongPin);
    }
    retries_ = kMaxRetries;
    loggedIn_ = true;
    return sw(kOk);
}

Bytes AppletSim::changePin(std::span<const uint8_t> data) {
    if (data.size() < 2 || data.size() != size_t(2 + data[0] + data[1])) return sw(kWrongLength);
    const bool wasLoggedIn = loggedIn_;
    Bytes r = verifyPin(data.subspan(2, data[0]));
    loggedIn_ = wasLoggedIn;
    if (r != sw(kOk)) return r;
    auto pin = data.subspan(2 + data[0], data[1]);
    pin_.assign(pin.begin(), pin.end());
    return sw(kOk);
}

Bytes AppletSim::containerCount() const {
    return withSw({uint8_t(containers_.size() >> 8), uint8_t(containers_.size())}, kOk);
}

Bytes AppletSim::containerName(std::span<const uint8_t> data) const {
    if (data.size() != 2 || data[0] != 0) return sw(kWrongLength);
    if (data[1] >= containers_.size()) return sw(kNotFound);
    return withSw(containers_[data[1]].name, kOk);
}

Bytes AppletSim::probe(std::span<const uint8_t> data) {
    if (data.size() < 4 || data.size() != size_t(data[1]) + 4 || data[0] != 0 || data[data.size() - 2] != 0)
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

Bytes AppletSim::deleteContainer(std::span<const uint8_t> data) {
    if (!loggedIn_) return sw(kSecurity);
    Container *c = namedContainer(data, 0);
    if (!c || data.size() != 2 + c->name.size()) return sw(kNotFound);
    containers_.erase(containers_.begin() + (c - containers_.data()));
    return sw(kOk);
}

Bytes AppletSim::generate(bool gost, std::span<const uint8_t> data, size_t head, size_t nameLen, Container **made) {
    if (data.size() != head + 1 + nameLen || data[head] != nameLen) return sw(kWrongLength);
    if (!loggedIn_) return sw(kNotLoggedIn);
    Bytes name(data.begin() + long(head) + 1, data.end());
    if (find(name)) return sw(kExists);
    if (gost) {
        giveGostPair(addContainer(name));
    } else {
        unsigned bits = unsigned(data[0]) << 8 | data[1];
        Pkey key(EVP_RSA_gen(bits));
        if (!key) return sw(kWrongData);
        addContainer(name).rsaKey = keyDer(key.get());
    }
    *made = &containers_.back();
    return sw(kOk);
}

Bytes AppletSim::gostSign(std::span<const uint8_t> data, Bytes *signature) {
    if (data.size() < 2 || data[0] != 0 || data.size() < size_t(data[1]) + 2) return sw(kWrongLength);
    Container *c = find(Bytes(data.begin() + 2, data.begin() + 2 + data[1]));
    if (!loggedIn_) return sw(kSecurity);
    if (!c) return sw(kNotFound);
    if (!c->gostPrivate) return sw(kNoObject);
    *signature = gostSignature(*c->gostPrivate, reversed(data.subspan(2 + data[1])));
    return sw(kOk);
}

std::optional<Bytes> AppletSim::rsaSignBlock(const Bytes &rsaKey, const std::array<uint8_t, 256> &block) {
    Pkey key = loadKey(rsaKey);
    EVP_PKEY_CTX *ctx = key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr;
    Bytes sig(256);
    size_t len = sig.size();
    bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
              EVP_PKEY_sign(ctx, sig.data(), &len, block.data(), block.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return std::nullopt;
    sig.resize(len);
    return sig;
}

AppletSim::Container *AppletSim::namedContainer(std::span<const uint8_t> data, size_t at) {
    if (data.size() < at + 2 || data[at] != 0 || data.size() < at + 2 + data[at + 1]) return nullptr;
    return find(Bytes(data.begin() + long(at) + 2, data.begin() + long(at) + 2 + data[at + 1]));
}

}  // namespace sim
