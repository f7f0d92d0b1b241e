// Minimal DER building for hand-made inputs.
#pragma once

#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

// One item of a definite length, in the shortest form.
inline Bytes tlv(uint8_t tag, const Bytes &content) {
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        Bytes len;
        for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// A value of a whole certificate's outer shape around the content of its
// tbsCertificate: what the tokens take as a certificate to store.
inline Bytes certificateAround(const Bytes &tbs) {
    Bytes parts = tlv(0x30, tbs);
    const Bytes algorithm = tlv(0x30, {}), signature = tlv(0x03, {0x00});
    parts.insert(parts.end(), algorithm.begin(), algorithm.end());
    parts.insert(parts.end(), signature.begin(), signature.end());
    return tlv(0x30, parts);
}
