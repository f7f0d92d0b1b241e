/*
 * Maps a family name to a ready simulated card, so callers work with the Card interface alone.
 * Token families come from their own standard() functions, while the ATR-only card and the scratch
 * card are built here. Nothing links makeCard to familyNames, so a new name goes into both when it
 * is to be listed.
 */
#include "Factory.h"

#include "EToken72KSim.h"
#include "IdCardSim.h"
#include "JaCartaSim.h"
#include "KazTokenSim.h"

namespace sim {

namespace {

// Keeps the bytes written to it across power cycles and re-insertion:
// UPDATE BINARY (00 D6 00 00 Lc data) stores, READ BINARY (00 B0 00 00 00)
// reads back. Lets the harness check its own state persistence.
class ScratchCard : public Card {
public:
    Bytes atr() const override { return {0x3B, 0x02, 0x14, 0x51}; }
    std::string saveState() const override { return std::string(data_.begin(), data_.end()); }
    // Any string is accepted, since the state is just the raw stored bytes.
    bool loadState(const std::string &state) override {
        data_.assign(state.begin(), state.end());
        return true;
    }

protected:
    Bytes handle(std::span<const uint8_t> apdu) override {
        if (apdu.size() < 4) return sw(0x6700);
        // P1, P2 and Le are ignored: the reply is the whole stored content.
        if (apdu[1] == 0xB0) return withSw(data_, 0x9000);
        if (apdu[1] == 0xD6) {
            // The total must match Lc exactly: with Lc = 3, only 8 bytes pass.
            if (apdu.size() < 5 || apdu.size() != size_t(5 + apdu[4])) return sw(0x6700);
            data_.assign(apdu.begin() + 5, apdu.end());
            return sw(0x9000);
        }
        return sw(0x6D00);
    }

private:
    Bytes data_;
};

}  // namespace

std::unique_ptr<Card> makeCard(const std::string &family) {
    if (family == "idc") return IdCardSim::standard(atrs::IDC);
    if (family == "idc2") return IdCardSim::standard(atrs::NewIDC);
    if (family == "kaztoken") return KazTokenSim::standard(KazTokenSim::Protocol::T1);
    if (family == "kaztoken2") return KazTokenSim::standard(KazTokenSim::Protocol::T0);
    if (family == "jacarta") return JaCartaSim::standard();
    if (family == "et72k") return EToken72KSim::standard();
    if (family == "unknown") return std::make_unique<AtrOnlyCard>(Bytes{0x3B, 0x02, 0x14, 0x50});
    if (family == "scratch") return std::make_unique<ScratchCard>();
    return nullptr;
}

std::vector<std::string> familyNames() {
    return {"idc", "idc2", "kaztoken", "kaztoken2", "jacarta", "et72k", "unknown"};
}

}  // namespace sim
