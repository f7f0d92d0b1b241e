// Base of the card simulators. One simulator per token family; the
// in-process fake PC/SC layer and the vpcd bridge both drive them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

class Card {
public:
    virtual ~Card() = default;

    virtual Bytes atr() const = 0;
    // PC/SC protocol the card runs: 1 = T=0, 2 = T=1.
    virtual unsigned long protocol() const { return 2; }

    // One command APDU in, one response APDU (data + SW1 SW2) out.
    // Applies the failure injection, then hands the command to handle().
    Bytes process(std::span<const uint8_t> apdu);

    // Power cycle: volatile state (selected applet, login) is lost.
    virtual void powerOn() {}
    virtual void powerOff() {}

    // Persistent state, for re-inserting the same token (vpcd bridge).
    virtual std::string saveState() const { return {}; }
    virtual bool loadState(const std::string &) { return true; }

    // Fail the n-th command from now (1 = the next one) with status sw.
    void failNth(unsigned n, uint16_t sw);
    // Number of commands processed so far.
    unsigned commandCount() const { return commands_; }

protected:
    virtual Bytes handle(std::span<const uint8_t> apdu) = 0;

    static Bytes sw(uint16_t status) { return {uint8_t(status >> 8), uint8_t(status)}; }
    static Bytes withSw(Bytes data, uint16_t status) {
        data.push_back(uint8_t(status >> 8));
        data.push_back(uint8_t(status));
        return data;
    }

private:
    unsigned commands_ = 0;
    unsigned failAt_ = 0;
    uint16_t failSw_ = 0;
};

// A card that is recognised by its ATR alone and refuses every command.
class AtrOnlyCard : public Card {
public:
    explicit AtrOnlyCard(Bytes atr, unsigned long protocol = 2) : atr_(std::move(atr)), proto_(protocol) {}
    Bytes atr() const override { return atr_; }
    unsigned long protocol() const override { return proto_; }

protected:
    Bytes handle(std::span<const uint8_t>) override { return sw(0x6D00); }

private:
    Bytes atr_;
    unsigned long proto_;
};

// The stored ATRs of the four families, for building simulated tokens.
namespace atrs {
extern const Bytes IDC, NewIDC, JaCarta, KAZTOKEN, KAZTOKEN2, ET72K;
}

}  // namespace sim
