#include "SimRsa.h"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {
namespace {

// The library is set up once, before its first use: no secure memory (the
// keys are test keys, and locking memory fails in many containers).
void ready() {
    static const bool done = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)done;
}

// ------------------------------------------------------------ DER

Bytes tlv(uint8_t tag, std::span<const uint8_t> content) {
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else {
        uint8_t len[sizeof n];
        size_t count = 0;
        for (size_t v = n; v; v >>= 8) len[count++] = uint8_t(v);
        out.push_back(uint8_t(0x80 | count));
        while (count) out.push_back(len[--count]);
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

void append(Bytes &to, std::span<const uint8_t> more) { to.insert(to.end(), more.begin(), more.end()); }

std::span<const uint8_t> withoutLeadingZeros(std::span<const uint8_t> n) {
    while (!n.empty() && n[0] == 0) n = n.subspan(1);
    return n;
}

// The DER INTEGER of a non-negative number.
Bytes derInteger(std::span<const uint8_t> n) {
    n = withoutLeadingZeros(n);
    Bytes content;
    if (n.empty() || n[0] & 0x80) content.push_back(0);
    append(content, n);
    return tlv(0x02, content);
}

// Takes one item of the tag, of definite length, off the front of `in`.
bool take(std::span<const uint8_t> &in, uint8_t tag, std::span<const uint8_t> &content) {
    if (in.size() < 2 || in[0] != tag) return false;
    size_t len = in[1], at = 2;
    if (len & 0x80) {
        const size_t count = len & 0x7F;
        if (count == 0 || count > 4 || in.size() < at + count) return false;
        len = 0;
        for (size_t i = 0; i < count; ++i) len = len << 8 | in[at + i];
        at += count;
    }
    if (in.size() - at < len) return false;
    content = in.subspan(at, len);
    in = in.subspan(at + len);
    return true;
}

// The numbers of a two-prime RSAPrivateKey, in its order, without leading
// zero octets.
enum Part { N, E, D, P, Q, DP, DQ, QINV, kParts };
using Numbers = std::array<Bytes, kParts>;

std::optional<Numbers> parse(const Bytes &der) {
    std::span<const uint8_t> in(der), seq, item;
    if (!take(in, 0x30, seq) || !in.empty()) return std::nullopt;
    if (!take(seq, 0x02, item) || item.size() != 1 || item[0] != 0) return std::nullopt;
    Numbers numbers;
    for (Bytes &number : numbers) {
        if (!take(seq, 0x02, item) || item.empty() || item[0] & 0x80) return std::nullopt;
        const auto digits = withoutLeadingZeros(item);
        if (digits.empty()) return std::nullopt;
        number.assign(digits.begin(), digits.end());
    }
    if (!seq.empty()) return std::nullopt;
    return numbers;
}

Bytes encode(const Numbers &numbers) {
    Bytes content = derInteger(Bytes{0});
    for (const Bytes &number : numbers) append(content, derInteger(number));
    return tlv(0x30, content);
}

// ------------------------------------------------------------ numbers

struct MpiRelease {
    void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiRelease>;

Mpi number() { return Mpi(gcry_mpi_new(0)); }

Mpi number(std::span<const uint8_t> octets) {
    gcry_mpi_t m = nullptr;
    if (octets.empty()) return number();
    if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, octets.data(), octets.size(), nullptr)) return {};
    return Mpi(m);
}

// The number in `size` octets, or in as few as it needs when size is 0;
// empty when it does not fit.
Bytes octets(gcry_mpi_t m, size_t size = 0) {
    size_t n = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, m)) return {};
    Bytes out(n);
    if (n && gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), out.size(), &n, m)) return {};
    out.resize(n);
    if (size == 0) return out;
    if (out.size() > size) return {};
    out.insert(out.begin(), size - out.size(), 0);
    return out;
}

bool below(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// block^d mod n through the primes (CRT), so that the saved p, q, dp, dq and
// qInv are what makes the signature.
Bytes privatePower(const Numbers &k, std::span<const uint8_t> block) {
    Mpi c = number(block), p = number(k[P]), q = number(k[Q]), dp = number(k[DP]), dq = number(k[DQ]),
        qinv = number(k[QINV]);
    if (!c || !p || !q || !dp || !dq || !qinv) return {};
    Mpi m1 = number(), m2 = number(), h = number(), m = number();
    gcry_mpi_powm(m1.get(), c.get(), dp.get(), p.get());
    gcry_mpi_powm(m2.get(), c.get(), dq.get(), q.get());
    gcry_mpi_subm(h.get(), m1.get(), m2.get(), p.get());
    gcry_mpi_mulm(h.get(), h.get(), qinv.get(), p.get());
    gcry_mpi_mul(m.get(), h.get(), q.get());
    gcry_mpi_add(m.get(), m.get(), m2.get());
    return octets(m.get(), k[N].size());
}

// One call over all the parts, without a digest context: opening one also
// stirs the library's random pool, which the simulators leave alone (see
// the primes below).
Bytes digest(int algorithm, std::string_view tag, std::initializer_list<std::span<const uint8_t>> parts) {
    ready();
    std::vector<gcry_buffer_t> pieces;
    pieces.push_back({tag.size(), 0, tag.size(), const_cast<char *>(tag.data())});
    for (auto part : parts)
        pieces.push_back({part.size(), 0, part.size(), const_cast<uint8_t *>(part.data())});
    Bytes out(gcry_md_get_algo_dlen(algorithm));
    if (gcry_md_hash_buffers(algorithm, 0, out.data(), pieces.data(), int(pieces.size()))) return {};
    return out;
}

// ------------------------------------------------------------ primes
//
// Keys are made here from the system's random generator rather than by the
// library's key generation: the library fills its own pool first, and on
// Windows that walks the system's statistics, which under wine now and then
// never returns.

// The product of the odd primes below 2000, to sieve candidates with.
gcry_mpi_t smallPrimes() {
    static const Mpi product = [] {
        Mpi m = number(Bytes{1});
        std::vector<bool> composite(2000);
        for (unsigned i = 3; i < composite.size(); i += 2) {
            if (composite[i]) continue;
            gcry_mpi_mul_ui(m.get(), m.get(), i);
            for (unsigned j = i * i; j < composite.size(); j += 2 * i) composite[j] = true;
        }
        return m;
    }();
    return product.get();
}

// Miller-Rabin with random witnesses: false for a composite n (odd, > 3)
// but with a chance below 4^-rounds.
bool probablePrime(gcry_mpi_t n, unsigned rounds) {
    Mpi n1 = number(), n3 = number(), d = number(), a = number(), x = number();
    gcry_mpi_sub_ui(n1.get(), n, 1);
    gcry_mpi_sub_ui(n3.get(), n, 3);
    gcry_mpi_set(d.get(), n1.get());
    unsigned s = 0;
    while (!gcry_mpi_test_bit(d.get(), 0)) {
        gcry_mpi_rshift(d.get(), d.get(), 1);
        ++s;
    }
    const size_t size = (gcry_mpi_get_nbits(n) + 7) / 8;
    for (unsigned round = 0; round < rounds; ++round) {
        Mpi r = number(randomBytes(size));
        if (!r) return false;
        gcry_mpi_mod(a.get(), r.get(), n3.get());
        gcry_mpi_add_ui(a.get(), a.get(), 2);  // in [2, n - 2]
        gcry_mpi_powm(x.get(), a.get(), d.get(), n);
        if (gcry_mpi_cmp_ui(x.get(), 1) == 0 || gcry_mpi_cmp(x.get(), n1.get()) == 0) continue;
        bool witness = true;
        for (unsigned i = 1; i < s && witness; ++i) {
            gcry_mpi_mulm(x.get(), x.get(), x.get(), n);
            witness = gcry_mpi_cmp(x.get(), n1.get()) != 0;
        }
        if (witness) return false;
    }
    return true;
}

// A prime of exactly `bits` bits (a multiple of 8) with its top two bits
// set, so that two of them make a modulus of twice the size, and p - 1
// prime to e.
Mpi prime(unsigned bits, gcry_mpi_t e) {
    Mpi g = number(), p1 = number();
    for (;;) {
        Bytes candidate = randomBytes(bits / 8);
        candidate.front() |= 0xC0;
        candidate.back() |= 0x01;
        Mpi p = number(candidate);
        if (!p) return {};
        if (!gcry_mpi_gcd(g.get(), p.get(), smallPrimes())) continue;
        gcry_mpi_sub_ui(p1.get(), p.get(), 1);
        if (!gcry_mpi_gcd(g.get(), p1.get(), e)) continue;
        if (probablePrime(p.get(), 40)) return p;
    }
}

struct FixedKeyData {
    const char *name;
    const uint8_t *key;
    size_t keySize;
    const uint8_t *certificate;
    size_t certificateSize;
};
#include "SimKeys.inc"

}  // namespace

namespace rsa {

Bytes generate(unsigned bits) {
    if (bits < 1024 || bits > 4096 || bits % 16) return {};
    ready();
    Mpi e = number(Bytes{0x01, 0x00, 0x01});
    Mpi p = prime(bits / 2, e.get()), q = prime(bits / 2, e.get());
    if (!p || !q || gcry_mpi_cmp(p.get(), q.get()) == 0) return {};
    // PKCS#1 names the larger prime first.
    if (gcry_mpi_cmp(p.get(), q.get()) < 0) std::swap(p, q);
    Mpi n = number(), p1 = number(), q1 = number(), phi = number(), d = number(), dp = number(), dq = number(),
        qinv = number();
    gcry_mpi_mul(n.get(), p.get(), q.get());
    gcry_mpi_sub_ui(p1.get(), p.get(), 1);
    gcry_mpi_sub_ui(q1.get(), q.get(), 1);
    gcry_mpi_mul(phi.get(), p1.get(), q1.get());
    if (!gcry_mpi_invm(d.get(), e.get(), phi.get()) || !gcry_mpi_invm(qinv.get(), q.get(), p.get())) return {};
    gcry_mpi_mod(dp.get(), d.get(), p1.get());
    gcry_mpi_mod(dq.get(), d.get(), q1.get());
    return encode({octets(n.get()), octets(e.get()), octets(d.get()), octets(p.get()), octets(q.get()),
                   octets(dp.get()), octets(dq.get()), octets(qinv.get())});
}

Bytes modulus(const Bytes &key) {
    auto k = parse(key);
    return k ? (*k)[N] : Bytes{};
}

Bytes publicExponent(const Bytes &key) {
    auto k = parse(key);
    return k ? (*k)[E] : Bytes{};
}

Bytes publicKeyInfo(const Bytes &key) {
    auto k = parse(key);
    if (!k) return {};
    static const uint8_t kRsaEncryption[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                             0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    Bytes publicKey = derInteger((*k)[N]);
    append(publicKey, derInteger((*k)[E]));
    Bytes bits{0x00};  // no unused bits
    append(bits, tlv(0x30, publicKey));
    Bytes info(std::begin(kRsaEncryption), std::end(kRsaEncryption));
    append(info, tlv(0x03, bits));
    return tlv(0x30, info);
}

std::optional<Bytes> privateOp(const Bytes &key, std::span<const uint8_t> block) {
    auto k = parse(key);
    if (!k || !below(block, (*k)[N])) return std::nullopt;
    ready();
    Bytes out = privatePower(*k, block);
    if (out.empty()) return std::nullopt;
    return out;
}

Bytes pkcs1Type1(size_t size, std::span<const uint8_t> data) {
    if (size < 11 || data.size() > size - 11) return {};
    Bytes block(size, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[size - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), block.end() - long(data.size()));
    return block;
}

Bytes sign(const Bytes &key, std::span<const uint8_t> data) {
    const Bytes block = pkcs1Type1(modulus(key).size(), data);
    if (block.empty()) return {};
    return privateOp(key, block).value_or(Bytes{});
}

bool verify(std::span<const uint8_t> n, std::span<const uint8_t> e, std::span<const uint8_t> data,
            std::span<const uint8_t> signature) {
    n = withoutLeadingZeros(n);
    const Bytes expected = pkcs1Type1(n.size(), data);
    if (expected.empty() || !below(signature, n)) return false;
    ready();
    Mpi s = number(signature), exponent = number(e), mod = number(n), m = number();
    if (!s || !exponent || !mod) return false;
    gcry_mpi_powm(m.get(), s.get(), exponent.get(), mod.get());
    return octets(m.get(), n.size()) == expected;
}

bool verify(const Bytes &key, std::span<const uint8_t> data, std::span<const uint8_t> signature) {
    auto k = parse(key);
    return k && verify((*k)[N], (*k)[E], data, signature);
}

const Fixed &fixed(std::string_view name) {
    static const std::vector<std::pair<std::string_view, Fixed>> all = [] {
        std::vector<std::pair<std::string_view, Fixed>> out;
        for (const FixedKeyData &f : kFixedKeys)
            out.push_back({f.name, Fixed{Bytes(f.key, f.key + f.keySize),
                                         Bytes(f.certificate, f.certificate + f.certificateSize)}});
        return out;
    }();
    static const Fixed none;
    for (const auto &[known, value] : all)
        if (known == name) return value;
    return none;
}

}  // namespace rsa

Bytes sha256(std::string_view tag, std::initializer_list<std::span<const uint8_t>> parts) {
    return digest(GCRY_MD_SHA256, tag, parts);
}

Bytes sha512(std::string_view tag, std::initializer_list<std::span<const uint8_t>> parts) {
    return digest(GCRY_MD_SHA512, tag, parts);
}

Bytes randomBytes(size_t n) {
    std::random_device system;
    Bytes out(n);
    for (size_t i = 0; i < n; i += 4) {
        const auto word = system();
        for (size_t j = 0; j < 4 && i + j < n; ++j) out[i + j] = uint8_t(word >> (8 * j));
    }
    return out;
}

}  // namespace sim

