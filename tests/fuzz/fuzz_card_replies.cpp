// Every reply a card may send: the input is the card. Its first byte picks
// the family (by ATR) and what the card says once the input runs out; the
// rest is a run of replies, each a 2-byte big-endian length and its bytes
// (a short last reply takes what is left). One host session then runs
// against that card through the module's function table.
#include <span>

#include "CardSession.h"
#include "fake/FakePcsc.h"

namespace {

class ReplayCard : public sim::Card {
public:
    ReplayCard(const cardsession::Family &family, std::span<const uint8_t> replies, bool repeatLast)
        : family_(family), rest_(replies), repeatLast_(repeatLast) {}
    sim::Bytes atr() const override { return *family_.atr; }
    unsigned long protocol() const override { return family_.protocol; }

protected:
    sim::Bytes handle(std::span<const uint8_t>) override {
        if (rest_.size() < 2) return repeatLast_ && haveLast_ ? last_ : sim::Bytes{0x6F, 0x00};
        const size_t n = std::min<size_t>(size_t(rest_[0]) << 8 | rest_[1], rest_.size() - 2);
        last_.assign(rest_.begin() + 2, rest_.begin() + 2 + n);
        haveLast_ = true;
        rest_ = rest_.subspan(2 + n);
        return last_;
    }

private:
    const cardsession::Family &family_;
    std::span<const uint8_t> rest_;
    bool repeatLast_;
    sim::Bytes last_;
    bool haveLast_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const auto &family = cardsession::families()[(data[0] & 0x7F) % cardsession::families().size()];
    fakepcsc::reset();
    fakepcsc::addReader("Fuzz Reader 0",
                        std::make_shared<ReplayCard>(family, std::span(data + 1, size - 1), (data[0] & 0x80) != 0));
    cardsession::run(family);
    fakepcsc::reset();
    return 0;
}
