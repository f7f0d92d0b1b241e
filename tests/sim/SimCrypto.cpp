#include "SimCrypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cstdio>
#include <memory>

namespace sim {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

Pkey loadKey(const Bytes &der) {
    const unsigned char *p = der.data();
    return Pkey(d2i_AutoPrivateKey(nullptr, &p, long(der.size())));
}

// The DER that an i2d function writes for the object, or nothing.
template <class T>
Bytes toDer(int (*i2d)(T *, unsigned char **), T *object) {
    unsigned char *out = nullptr;
    const int n = object ? i2d(object, &out) : 0;
    Bytes der = n > 0 ? Bytes(out, out + n) : Bytes{};
    OPENSSL_free(out);
    return der;
}
Bytes keyDer(EVP_PKEY *key) { return toDer<const EVP_PKEY>(i2d_PrivateKey, key); }

// An RSA operation with PKCS#1 v1.5 padding on a context made ready by init.
Ctx pkcs1(EVP_PKEY *key, int (*init)(EVP_PKEY_CTX *)) {
    Ctx ctx(key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr);
    if (!ctx || init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return {};
    return ctx;
}

}  // namespace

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

Bytes gzipMember(const Bytes &data) {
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

std::optional<Bytes> gunzipMember(const Bytes &body) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
    Bytes out(64 * 1024);
    zs.next_in = const_cast<Bytes::value_type *>(body.data());
    zs.avail_in = uInt(body.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

Bytes rsaKeyFromPem(const char *pem) {
    BIO *bio = BIO_new_mem_buf(pem, -1);
    Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return keyDer(key.get());
}

Bytes newRsaKey(unsigned bits) {
    Pkey key(EVP_RSA_gen(bits));
    return keyDer(key.get());
}

Bytes rsaModulus(const Bytes &rsaKey) {
    Pkey key = loadKey(rsaKey);
    BIGNUM *n = nullptr;
    if (!key || !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n)) return {};
    Bytes out(size_t(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
}

Bytes rsaPublicKeyDer(const Bytes &rsaKey) {
    Pkey key = loadKey(rsaKey);
    return toDer<const EVP_PKEY>(i2d_PUBKEY, key.get());
}

Bytes rsaSign(const Bytes &rsaKey, const Bytes &data) {
    Pkey key = loadKey(rsaKey);
    Ctx ctx = pkcs1(key.get(), EVP_PKEY_sign_init);
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign(ctx.get(), nullptr, &len, data.data(), data.size()) <= 0) return {};
    Bytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, data.data(), data.size()) <= 0) return {};
    sig.resize(len);
    return sig;
}

bool rsaVerify(const Bytes &rsaKey, const Bytes &data, const Bytes &signature) {
    Pkey key = loadKey(rsaKey);
    Ctx ctx = pkcs1(key.get(), EVP_PKEY_verify_init);
    return ctx && EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

Bytes rsaRawSign(const Bytes &rsaKey, const Bytes &block) {
    Pkey key = loadKey(rsaKey);
    Ctx ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    Bytes sig(block.size());
    size_t len = sig.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx.get(), sig.data(), &len, block.data(), block.size()) <= 0)
        return {};
    sig.resize(len);
    return sig;
}

Bytes selfSignedCertificate(const Bytes &rsaKey, std::span<const NameAttr> name, long serial) {
    Pkey key = loadKey(rsaKey);
    if (!key) return {};
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME *subject = X509_get_subject_name(x);
    for (auto &[field, value] : name)
        X509_NAME_add_entry_by_txt(subject, field, MBSTRING_ASC, reinterpret_cast<const unsigned char *>(value), -1,
                                   -1, 0);
    X509_set_issuer_name(x, subject);
    ASN1_TIME_set_string(X509_getm_notBefore(x), "150218093000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x), "250217093000Z");
    X509_set_pubkey(x, key.get());
    X509_sign(x, key.get(), EVP_sha256());
    Bytes der = toDer<const X509>(i2d_X509, x);
    X509_free(x);
    return der;
}

}  // namespace sim
