// What the card simulators share besides their cryptography (SimRsa.h):
// hexadecimal text for their saved state, gzip members as the tokens store
// certificates.
#pragma once

#include <optional>
#include <string>

#include "Card.h"

namespace sim {

std::string hex(const Bytes &b);
std::optional<Bytes> unhex(const std::string &s);

// One gzip member of the data, and the data of one member (none when the
// body does not decompress).
Bytes gzipMember(const Bytes &data);
std::optional<Bytes> gunzipMember(const Bytes &body);

}  // namespace sim
