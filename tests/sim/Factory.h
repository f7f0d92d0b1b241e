// Builds a simulated token by family name, for the tests and the vpcd bridge.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Card.h"

namespace sim {

// Names: idc, idc2, kaztoken, kaztoken2, jacarta, et72k, unknown.
// Returns null for an unknown name.
std::unique_ptr<Card> makeCard(const std::string &family);
std::vector<std::string> familyNames();

}  // namespace sim
