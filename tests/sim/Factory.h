// Builds a simulated token by family name, for the tests and the vpcd bridge.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Card.h"

namespace sim {

// Names: idc, idc2, kaztoken, kaztoken2, jacarta, et72k, unknown (an ATR
// no family has), and scratch (a card that keeps what is written to it,
// for the harness's own tests; not in familyNames()).
// Returns null for an unknown name.
std::unique_ptr<Card> makeCard(const std::string &family);
std::vector<std::string> familyNames();

}  // namespace sim
