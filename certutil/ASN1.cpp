#include "ASN1.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>

uint8_t ucIssuer[1024];
int32_t isLen;
uint8_t ucSN[64];
int32_t snLen;
uint8_t ucSubject[1024];
int32_t sjLen;
char notBefore[13];
char notAfter[13];
uint8_t notBeforeType;
uint8_t notAfterType;

namespace {

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kVersion = 0xA0;  // [0] EXPLICIT
constexpr uint8_t kEndOfContents = 0x00;
constexpr uint8_t kUtcTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;

// Identifier octets after the first one of a high tag number; more is not
// a tag any certificate uses.
constexpr int kMaxTagOctets = 4;
// Length octets after the first one of the long form.
constexpr int kMaxLengthOctets = 4;

struct Header {
    size_t start;         // offset of the identifier
    size_t contentStart;  // offset after the length octets
    uint32_t length;      // 0 for the indefinite form
    uint8_t ident;        // first identifier octet
    bool indefinite;
};

// An octet range being walked: [pos, end).
struct Region {
    size_t pos;
    size_t end;
};

class Walker {
public:
    Walker(const uint8_t *data, size_t size) : d_(data), size_(size) {}

    // Reads the header at pos; false when it does not lie wholly before limit
    // or is not a valid header.
    bool header(size_t pos, size_t limit, Header &h) const {
        if (pos >= limit) return false;
        h.start = pos;
        h.ident = d_[pos++];
        if ((h.ident & 0x1F) == 0x1F) {
            int n = 0;
            do {
                if (pos >= limit || ++n > kMaxTagOctets) return false;
            } while (d_[pos++] & 0x80);
        }
        if (pos >= limit) return false;
        const uint8_t first = d_[pos++];
        h.length = 0;
        h.indefinite = false;
        if (first < 0x80) {
            h.length = first;
        } else if (first == 0x80) {
            if (!(h.ident & 0x20)) return false;  // only constructed items may be indefinite
            h.indefinite = true;
        } else {
            const size_t n = first & 0x7F;
            if (n > kMaxLengthOctets || limit - pos < n) return false;
            for (size_t i = 0; i < n; ++i) h.length = (h.length << 8) | d_[pos++];
        }
        h.contentStart = pos;
        return true;
    }

    // Finds where the item of header h ends; false when that is beyond limit.
    // An indefinite item is scanned header by header, counting the open
    // indefinite levels, so nesting costs no stack.
    bool itemEnd(const Header &h, size_t limit, size_t &end) const {
        if (!h.indefinite) return definiteEnd(h, limit, end);
        size_t pos = h.contentStart;
        size_t open = 1;
        while (open) {
            Header in;
            if (!header(pos, limit, in)) return false;
            if (in.ident == kEndOfContents) {
                if (in.length) return false;
                --open;
                pos = in.contentStart;
            } else if (in.indefinite) {
                ++open;
                pos = in.contentStart;
            } else if (!definiteEnd(in, limit, pos)) {
                return false;
            }
        }
        end = pos;
        return true;
    }

    // Takes the next item of r when its identifier is `ident` and it lies
    // wholly inside r; r then moves past it.
    bool take(Region &r, uint8_t ident, Header &h, size_t &end) const {
        if (!header(r.pos, r.end, h) || h.ident != ident || !itemEnd(h, r.end, end)) return false;
        r.pos = end;
        return true;
    }

    // Enters the constructed item `ident` at r.pos: its content becomes
    // `inner`. The content may run to the end of r (data that ends early);
    // only what lies inside is read.
    bool enter(const Region &r, uint8_t ident, Header &h, Region &inner) const {
        if (!header(r.pos, r.end, h) || h.ident != ident) return false;
        inner.pos = h.contentStart;
        inner.end = (h.indefinite || h.length > r.end - h.contentStart) ? r.end
                                                                       : h.contentStart + h.length;
        return true;
    }

    // Takes a validity time of r into `out`.
    bool time(Region &r, char (&out)[13], uint8_t &type) const {
        Header h;
        size_t end;
        if (!header(r.pos, r.end, h) || (h.ident != kUtcTime && h.ident != kGeneralizedTime) ||
            !itemEnd(h, r.end, end))
            return false;
        std::memcpy(out, d_ + h.contentStart, std::min<size_t>(h.length, sizeof out));
        type = h.ident & 0x1F;
        r.pos = end;
        return true;
    }

    void capture(const Header &h, size_t end, uint8_t *dst, size_t capacity, int32_t &len) const {
        const size_t n = end - h.start;
        if (n > capacity) return;  // does not fit: dropped
        std::memcpy(dst, d_ + h.start, n);
        len = static_cast<int32_t>(n);
    }

    void walk() const {
        Region data{0, size_};
        Region cert, tbs, validity;
        Header h, certHeader, tbsHeader, validityHeader;
        size_t end;
        if (!enter(data, kSequence, certHeader, cert) || !enter(cert, kSequence, tbsHeader, tbs))
            return;

        // The version is present in v2 and v3 certificates only.
        if (header(tbs.pos, tbs.end, h) && h.ident == kVersion && !take(tbs, kVersion, h, end))
            return;
        if (!take(tbs, kInteger, h, end)) return;
        capture(h, end, ucSN, sizeof ucSN, snLen);

        if (!take(tbs, kSequence, h, end)) return;  // signature algorithm
        if (!take(tbs, kSequence, h, end)) return;
        capture(h, end, ucIssuer, sizeof ucIssuer, isLen);

        if (!enter(tbs, kSequence, validityHeader, validity)) return;
        if (!time(validity, notBefore, notBeforeType)) return;
        if (!time(validity, notAfter, notAfterType)) return;
        if (!itemEnd(validityHeader, tbs.end, end)) return;
        tbs.pos = end;

        if (!take(tbs, kSequence, h, end)) return;
        capture(h, end, ucSubject, sizeof ucSubject, sjLen);
    }

private:
    bool definiteEnd(const Header &h, size_t limit, size_t &end) const {
        if (h.contentStart > limit || h.length > limit - h.contentStart) return false;
        end = h.contentStart + h.length;
        return true;
    }

    const uint8_t *d_;
    size_t size_;
};

void resetCaptures() {
    std::memset(ucIssuer, 0, sizeof ucIssuer);
    std::memset(ucSN, 0, sizeof ucSN);
    std::memset(ucSubject, 0, sizeof ucSubject);
    std::memset(notBefore, 0, sizeof notBefore);
    std::memset(notAfter, 0, sizeof notAfter);
    isLen = snLen = sjLen = 0;
    notBeforeType = notAfterType = 0;
}

}  // namespace

int parseASN1(const uint8_t *buffer, int32_t length) {
    resetCaptures();
    if (buffer && length > 0) Walker(buffer, static_cast<size_t>(length)).walk();
    return 0;
}

namespace {

// One item of a definite length with the tag, lying wholly in
// [pos, limit); its content is [contentStart, end).
bool definiteItem(const uint8_t *d, size_t pos, size_t limit, uint8_t tag, size_t &contentStart, size_t &end) {
    if (pos >= limit || limit - pos < 2 || d[pos] != tag) return false;
    const uint8_t first = d[pos + 1];
    pos += 2;
    size_t length = first;
    if (first == 0x80) return false;  // indefinite: not DER
    if (first > 0x80) {
        const size_t n = first & 0x7F;
        if (n > size_t(kMaxLengthOctets) || limit - pos < n) return false;
        length = 0;
        for (size_t i = 0; i < n; ++i) length = (length << 8) | d[pos++];
    }
    if (limit - pos < length) return false;
    contentStart = pos;
    end = pos + length;
    return true;
}

}  // namespace

bool isWholeCertificate(const uint8_t *der, size_t length) {
    if (!der || length == 0) return false;
    size_t pos = 0, end = 0;
    if (!definiteItem(der, 0, length, kSequence, pos, end) || end != length) return false;
    constexpr uint8_t kBitString = 0x03;
    for (const uint8_t tag : {kSequence, kSequence, kBitString}) {
        size_t content = 0;
        if (!definiteItem(der, pos, length, tag, content, pos)) return false;
        if (tag == kBitString && pos == content) return false;  // no unused-bits octet
    }
    return pos == length;
}
