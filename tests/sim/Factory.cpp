#include "Factory.h"

#include "EToken72KSim.h"

namespace sim {

std::unique_ptr<Card> makeCard(const std::string &family) {
    if (family == "idc") return std::make_unique<AtrOnlyCard>(atrs::IDC);
    if (family == "idc2") return std::make_unique<AtrOnlyCard>(atrs::NewIDC);
    if (family == "kaztoken") return std::make_unique<AtrOnlyCard>(atrs::KAZTOKEN);
    if (family == "kaztoken2") return std::make_unique<AtrOnlyCard>(atrs::KAZTOKEN2);
    if (family == "jacarta") return std::make_unique<AtrOnlyCard>(atrs::JaCarta);
    if (family == "et72k") return EToken72KSim::standard();
    if (family == "unknown") return std::make_unique<AtrOnlyCard>(Bytes{0x3B, 0x02, 0x14, 0x50});
    return nullptr;
}

std::vector<std::string> familyNames() {
    return {"idc", "idc2", "kaztoken", "kaztoken2", "jacarta", "et72k", "unknown"};
}

}  // namespace sim
