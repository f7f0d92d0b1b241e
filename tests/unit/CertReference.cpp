#include "CertReference.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

// For certReference, a name needs both a .der and an .asn1 file in VORT_CERTS_DIR.
const std::vector<std::string> kTestCerts = {
    "six_attrs", "two_attrs", "email_issuer", "v1",
    "serial20",  "gentime2051", "long_issuer", "indefinite",
};

namespace {

std::string certPath(const std::string &name, const char *ext = ".der") {
    return std::string(VORT_CERTS_DIR) + "/" + name + ext;
}

struct Line {
    // Counted from the start of the DER file; length below covers the content alone, without the
    // headerLen bytes before it.
    size_t offset;
    int depth;
    size_t headerLen;
    long length;  // -1 indefinite
    std::string type;
};

// Lines of `openssl asn1parse` output, as make-certs.sh saved it.
std::vector<Line> asn1parse(const std::string &path) {
    std::vector<Line> lines;
    std::ifstream in(path);
    // The type is matched lazily up to the padding or colon after it, so it comes out trimmed and
    // can be compared with == later.
    static const std::regex re(
        R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+|inf)\s+(?:prim|cons):\s*([^:]*?)\s*(:.*)?$)");
    std::string s;
    while (std::getline(in, s)) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        std::smatch m;
        if (!std::regex_match(s, m, re)) continue;
        lines.push_back({std::stoul(m[1]), std::stoi(m[2]), std::stoul(m[3]),
                         m[4] == "inf" ? -1L : std::stol(m[4]), m[5]});
    }
    return lines;
}

// End of line i's item: from its length, or for the indefinite form where
// the next item at its depth or above begins.
size_t itemEnd(const std::vector<Line> &lines, size_t i, size_t dataLen) {
    // An item at offset 4 with a 4-byte header and 600 bytes of content ends at 608.
    if (lines[i].length >= 0) return lines[i].offset + lines[i].headerLen + lines[i].length;
    for (size_t j = i + 1; j < lines.size(); ++j)
        if (lines[j].depth <= lines[i].depth) return lines[j].offset;
    return dataLen;
}

// Positions of the items at `depth` inside line `parent`, end-of-contents left out.
std::vector<size_t> children(const std::vector<Line> &lines, size_t parent) {
    std::vector<size_t> out;
    // The first line no deeper than the parent ends its subtree; deeper descendants are passed
    // over.
    for (size_t j = parent + 1; j < lines.size() && lines[j].depth > lines[parent].depth; ++j)
        if (lines[j].depth == lines[parent].depth + 1 && lines[j].type != "EOC") out.push_back(j);
    return out;
}

}  // namespace

Bytes readCert(const std::string &name) {
    std::ifstream in(certPath(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

CertReference certReference(const std::string &name) {
    CertReference r;
    r.der = readCert(name);
    const auto lines = asn1parse(certPath(name, ".asn1"));
    EXPECT_GT(lines.size(), 10u) << "no openssl reading of " << name;
    // lines[0] is the whole certificate and lines[1] its signed body, at depth 1. Otherwise the
    // result carries the DER bytes alone.
    if (lines.size() < 10 || lines[1].depth != 1) return r;

    auto item = [&](size_t i) {
        return Bytes(r.der.begin() + lines[i].offset, r.der.begin() + itemEnd(lines, i, r.der.size()));
    };
    // Needs an item of definite length, since the length is added as it stands; the dates it is
    // used for are such items.
    auto content = [&](size_t i) {
        const auto *start = r.der.data() + lines[i].offset + lines[i].headerLen;
        return std::string(start, start + lines[i].length);
    };

    auto tbs = children(lines, 1);
    // The version field is optional and shifts what follows by one: the issuer is child 3 with it
    // and child 2 without. Child k + 1, the signature algorithm, is skipped.
    size_t k = lines[tbs.at(0)].type == "cont [ 0 ]" ? 1 : 0;
    r.serial = item(tbs.at(k));
    r.issuer = item(tbs.at(k + 2));
    auto times = children(lines, tbs.at(k + 3));
    r.notBefore = content(times.at(0));
    r.notAfter = content(times.at(1));
    // The form matters to whoever reads the text: UTCTime has a two-digit year, GeneralizedTime
    // four digits.
    r.notBeforeGeneralized = lines[times[0]].type == "GENERALIZEDTIME";
    r.notAfterGeneralized = lines[times[1]].type == "GENERALIZEDTIME";
    r.subject = item(tbs.at(k + 4));
    return r;
}

// The tag should be a constructed one, as BER allows the indefinite form only there; two zero
// bytes close the item.
Bytes indefinite(uint8_t tag, const Bytes &content) {
    return Bytes{tag, 0x80} + content + Bytes{0x00, 0x00};
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
