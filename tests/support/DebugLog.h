// What the module passed to its debug hooks, for tests that check that a
// text was (or was not) logged.
#pragma once

#include <string>
#include <vector>

namespace debuglog {

struct Line {
    std::string text;
    int flag;
    unsigned long number;
};

std::vector<Line> lines();
void clear();
// True when some line's text equals `text` exactly.
bool contains(const std::string &text);
// True when `needle` occurs in any line's text.
bool anyContains(const std::string &needle);

}  // namespace debuglog
