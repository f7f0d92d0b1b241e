// Writes the seeds of fuzz_card_replies: the session of CardSession.h run
// against each family's simulator, its replies saved in the fuzzer's input
// form. Usage: fuzz_card_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "CardSession.h"
#include "fake/FakePcsc.h"
#include "sim/Factory.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    // In the order of cardsession::families().
    const char *names[] = {"idc", "idc2", "jacarta", "kaztoken", "kaztoken2", "et72k"};
    for (size_t i = 0; i < std::size(names); ++i) {
        fakepcsc::reset();
        fakepcsc::addReader("Seed Reader 0", std::shared_ptr<sim::Card>(sim::makeCard(names[i])));
        const cardsession::Reach reach = cardsession::run(cardsession::families()[i]);
        std::string input(1, char(i));
        for (const auto &r : fakepcsc::apduLog()) {
            input += char(r.response.size() >> 8);
            input += char(r.response.size());
            input.append(r.response.begin(), r.response.end());
        }
        const std::string path = std::string(argv[1]) + "/" + names[i];
        std::ofstream(path, std::ios::binary) << input;
        // The same card, then repeating its last reply for ever.
        input[0] = char(i | 0x80);
        std::ofstream(path + "-repeat", std::ios::binary) << input;
        std::printf("%s: %zu replies, %zu bytes; %u logins, %u objects, %u signatures, %u key pairs, %u certificates\n",
                    names[i], fakepcsc::apduLog().size(), input.size(), reach.logins, reach.objects, reach.signatures,
                    reach.keyPairs, reach.certificates);
    }
    return 0;
}
