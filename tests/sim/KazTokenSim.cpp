/*
 * Runs a file-system smart card in memory: a command APDU comes in as bytes, and reply bytes
 * ending in a status word go out. handle() splits the APDU into a Command, drops half-finished
 * multi-command data that the new command doesn't continue, and dispatch() picks the handler. The
 * handlers share one file tree under mf_, a current selection kept as file IDs, the login flag and
 * the key chosen for signing. Signing therefore needs a successful VERIFY and a security
 * environment set beforehand, in either order. Replies of varying length mostly go through
 * reply(), which hides the difference between T=0 and T=1. The remaining functions build layouts,
 * save or load the tree as text, and compute key values.
 */
#include "KazTokenSim.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "SimCrypto.h"
#include "SimRsa.h"

namespace sim {
namespace {

// ISO 7816-4 status words. Those that carry a count in their low bits (61xx, 6Cxx, 63Cx) are put
// together where they are returned.
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kEndOfFile = 0x6282;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSecurity = 0x6982;
constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kConditions = 0x6985;
constexpr uint16_t kNotAllowed = 0x6986;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNotFound = 0x6A82;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kNoData = 0x6A88;
constexpr uint16_t kExists = 0x6A89;
constexpr uint16_t kWrongOffset = 0x6B00;
constexpr uint16_t kInsUnknown = 0x6D00;
constexpr uint16_t kClaUnknown = 0x6E00;

// The same ID can appear at two depths: 1000/1000 is the container directory inside DF 1000, and
// 1010/1010 below DF 1000 is the map file inside its directory. A bare ID therefore says nothing
// without its parent path.
constexpr uint16_t kTop = 0x1000, kContainers = 0x1000, kMapDir = 0x1010, kMapFid = 0x1010;
// 2048 bits / 8: the length of both the modulus and the block to be signed.
constexpr size_t kRsaBytes = 256;

// Key file tags (85 06 T1) and the directory each kind lives in.
constexpr uint8_t kRsaPrivate = 0x23, kRsaPublic = 0x33, kGostPrivate = 0x03, kGostPublic = 0x13;

// The card exchanges RSA numbers least significant byte first, while the stored modulus and the
// RSA helpers use the opposite order, so values are turned round at the command boundary.
Bytes reversed(const Bytes &b) { return Bytes(b.rbegin(), b.rend()); }

// 1-byte tags and lengths, as every template of this card has them.
struct Tlv {
    uint8_t tag;
    Bytes value;
};
// Splits a 62 template into its objects, or gives nullopt if the lengths don't add up exactly. For
// 62 04 80 02 00 10 the outer length 4 + 2 equals the 6 bytes given, and the single object at
// offset 2 ends at 6. An empty template (62 00) is valid and gives an empty list.
std::optional<std::vector<Tlv>> parseTemplate(const Bytes &fcp) {
    if (fcp.size() < 2 || fcp[0] != 0x62 || size_t(fcp[1]) + 2 != fcp.size()) return std::nullopt;
    std::vector<Tlv> out;
    for (size_t at = 2; at < fcp.size();) {
        // The checks run left to right: the two header bytes must be present before the length
        // byte is read, and the value must end within the template. Lengths of 80 and above would
        // be BER long form, which this card doesn't use.
        if (at + 2 > fcp.size() || fcp[at + 1] >= 0x80 || at + 2 + fcp[at + 1] > fcp.size()) return std::nullopt;
        out.push_back({fcp[at], Bytes(fcp.begin() + long(at) + 2, fcp.begin() + long(at) + 2 + fcp[at + 1])});
        at += 2 + size_t(fcp[at + 1]);
    }
    return out;
}
// Returns the first object with this tag; the pointer lives only as long as the vector passed in.
const Bytes *tlv(const std::vector<Tlv> &tlvs, uint8_t tag) {
    for (const Tlv &t : tlvs)
        if (t.tag == tag) return &t.value;
    return nullptr;
}

// The card answers a SELECT with the template reordered: the size object
// first, then the descriptor, the proprietary key object, the file ID and
// the rest.
Bytes answerTemplate(const Bytes &fcp) {
    auto tlvs = parseTemplate(fcp);
    // A template that can't be parsed goes out unchanged, so a malformed one installed through
    // setTemplate() reaches the host as it is.
    if (!tlvs) return fcp;
    Bytes body;
    auto put = [&](const Tlv &t) {
        body.push_back(t.tag);
        body.push_back(uint8_t(t.value.size()));
        body.insert(body.end(), t.value.begin(), t.value.end());
    };
    const uint8_t first[] = {0x80, 0x82, 0x85, 0x83};
    for (uint8_t tag : first)
        for (const Tlv &t : *tlvs)
            if (t.tag == tag) put(t);
    // Objects outside the fixed list keep their original relative order. Nothing is dropped, so
    // the body is as long as before and its length still fits one byte.
    for (const Tlv &t : *tlvs)
        if (std::find(std::begin(first), std::end(first), t.tag) == std::end(first)) put(t);
    Bytes out{0x62, uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The size object as a big-endian number: 80 02 02 88 gives 0x0288 = 648. A missing object or one
// of another length gives 0.
size_t templateSize(const Bytes &fcp) {
    auto tlvs = parseTemplate(fcp);
    const Bytes *size = tlvs ? tlv(*tlvs, 0x80) : nullptr;
    return size && size->size() == 2 ? size_t((*size)[0]) << 8 | (*size)[1] : 0;
}

// The length byte 1D covers 4 + 4 + 4 + 17 = 29 bytes. parseTemplate() demands an exact match, so
// adding or removing a byte here means changing it too.
Bytes dfTemplate(uint16_t fid) {
    return {0x62, 0x1D, 0x82, 0x02, 0x38, 0x00, 0x80, 0x02, 0x00, 0x10, 0x83, 0x02, uint8_t(fid >> 8), uint8_t(fid),
            0x86, 0x0F, 0x43, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

Bytes efTemplate(uint16_t fid, size_t size) {
    return {0x62, 0x1D, 0x82, 0x02, 0x01, 0x00, 0x80, 0x02, uint8_t(size >> 8), uint8_t(size), 0x83, 0x02,
            uint8_t(fid >> 8), uint8_t(fid), 0x86, 0x0F, 0x42, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

// The key file templates the module creates: size and T1 T2 per kind.
Bytes keyTemplate(uint8_t tag, uint8_t id) {
    const bool priv = tag == kRsaPrivate || tag == kGostPrivate;
    const uint16_t size = tag == kRsaPrivate ? 0x0288 : tag == kRsaPublic ? 0x0180 : tag == kGostPrivate ? 0x20 : 0x40;
    const uint8_t t2 = (tag == kRsaPrivate || tag == kRsaPublic) ? 0x00 : 0x20;
    Bytes fcp{0x62, 0x25, 0x82, 0x02, 0x10, 0x00, 0x80, 0x02, uint8_t(size >> 8), uint8_t(size), 0x83, 0x02, 0x00, id,
              0x85, 0x06, tag, t2, 0x00, 0xFF, 0x00, 0x00, 0x86, 0x0F, uint8_t(priv ? 0x47 : 0x46),
              uint8_t(priv ? 0x02 : 0x00), 0x02, uint8_t(priv ? 0x02 : 0x00), 0x00, 0x00, 0x00, 0x02};
    // Pads the 86 object from the 8 bytes listed above to its declared 15. Together with 4 + 4 + 4
    // + 8 bytes of other objects this makes the 37 (0x25) of the outer length.
    fcp.resize(fcp.size() + 7, 0x00);
    return fcp;
}

uint8_t keyDirOf(uint8_t tag) {
    return tag == kRsaPrivate || tag == kGostPrivate ? KazTokenSim::kDirPrivate : KazTokenSim::kDirPublic;
}

// Saved state: an empty value is "-".
std::string field(const Bytes &b) { return b.empty() ? "-" : hex(b); }
std::optional<Bytes> unfield(const std::string &s) { return s == "-" ? std::optional<Bytes>(Bytes{}) : unhex(s); }

}  // namespace

const std::string KazTokenSim::kRsaLabel = "5f2c0e9a7b3d41c8a6e0f1d2b3c4a5e6";
const std::string KazTokenSim::kGostLabel = "9a8b7c6d5e4f30211203f4e5d6c7b8a9";

// ---------------------------------------------------------------- files

KazTokenSim::File *KazTokenSim::File::child(uint16_t id) const {
    for (auto &c : children)
        if (c->fid == id) return c.get();
    return nullptr;
}

// Non-zero also serves as the test for "is a key file": READ BINARY and UPDATE BINARY refuse such
// files on the strength of it. It is worked out from the template each time, so setTemplate() can
// change it.
uint8_t KazTokenSim::File::keyTag() const {
    auto tlvs = parseTemplate(fcp);
    const Bytes *p = tlvs ? tlv(*tlvs, 0x85) : nullptr;
    return p && !p->empty() ? (*p)[0] : 0;
}

KazTokenSim::KazTokenSim(Protocol protocol) : protocol_(protocol) {
    mf_.fid = 0x3F00;
    mf_.df = true;
    auto addDf = [](File &parent, uint16_t fid) -> File & {
        auto f = std::make_unique<File>();
        f->fid = fid;
        f->df = true;
        f->fcp = dfTemplate(fid);
        parent.children.push_back(std::move(f));
        return *parent.children.back();
    };
    // The references returned by addDf stay valid while the child vectors grow, because each File
    // is owned through its own unique_ptr. The map directory is not made here; setMapFile() adds
    // it on demand.
    File &containers = addDf(addDf(mf_, kTop), kContainers);
    for (uint16_t dir : {0x6001, 0x6002, 0x6004}) addDf(containers, dir);
}

Bytes KazTokenSim::atr() const { return protocol_ == Protocol::T0 ? atrs::KAZTOKEN2 : atrs::KAZTOKEN; }

// Walks down from the MF one ID at a time. An empty path gives the MF itself, and a path that
// tries to pass through an EF gives null. The result is writable even from const methods.
KazTokenSim::File *KazTokenSim::find(const Path &path) const {
    const File *f = &mf_;
    for (uint16_t id : path) {
        if (!f->df || !(f = f->child(id))) return nullptr;
    }
    return const_cast<File *>(f);
}

// Directory 2 and container 1 lead to 1000/1000/6002/0001.
KazTokenSim::File *KazTokenSim::containerFile(uint8_t dir, uint8_t id) const {
    return find({kTop, kContainers, uint16_t(0x6000 | dir), id});
}

KazTokenSim::File *KazTokenSim::currentDf() const { return find(df_); }

// The selection is looked up again on each use instead of being held as a pointer, so a file
// removed meanwhile gives null here and not a dangling pointer.
KazTokenSim::File *KazTokenSim::currentEf() const {
    File *df = currentDf();
    return df && ef_ ? df->child(*ef_) : nullptr;
}

// A key counts only when its file has the expected kind and already holds key material. A key file
// that was created but not yet generated gives null, just like a missing one.
KazTokenSim::File *KazTokenSim::keyFile(uint8_t dir, uint8_t id, uint8_t tag) const {
    File *f = containerFile(dir, id);
    return f && f->keyTag() == tag && !f->data.empty() ? f : nullptr;
}

// Removing a DF destroys everything below it, and File pointers into that part become invalid. An
// empty path (the MF) or a missing parent is ignored.
void KazTokenSim::removeFile(const Path &path) {
    if (path.empty()) return;
    File *parent = find(Path(path.begin(), path.end() - 1));
    if (!parent) return;
    auto &c = parent->children;
    c.erase(std::remove_if(c.begin(), c.end(), [&](auto &f) { return f->fid == path.back(); }), c.end());
}

void KazTokenSim::setTemplate(const Path &path, Bytes fcp) {
    if (File *f = find(path)) f->fcp = std::move(fcp);
}

void KazTokenSim::setMapFile(const Bytes &image) {
    File *top = find({kTop});
    if (!top->child(kMapDir)) {
        auto d = std::make_unique<File>();
        d->fid = kMapDir;
        d->df = true;
        d->fcp = dfTemplate(kMapDir);
        top->children.push_back(std::move(d));
    }
    File *dir = top->child(kMapDir);
    // Taking out the old map first keeps file IDs unique in the directory. The dir pointer stays
    // good, since only its child goes.
    removeFile({kTop, kMapDir, kMapFid});
    auto f = std::make_unique<File>();
    f->fid = kMapFid;
    f->fcp = efTemplate(kMapFid, image.size());
    f->data = image;
    dir->children.push_back(std::move(f));
}

std::optional<Bytes> KazTokenSim::mapFile() const {
    const File *f = find({kTop, kMapDir, kMapFid});
    return f ? std::optional<Bytes>(f->data) : std::nullopt;
}

// Each entry is an ID byte, the label and a 00, after 4 leading bytes. With 01 'a' 'b' 00 at
// offset 4, the 00 is found at 7, giving ID 1 and "ab", and the next entry starts at 8. Reading
// stops at an entry that has no 00 or that starts with one, so ID 0 can't be listed.
std::vector<std::pair<uint8_t, std::string>> KazTokenSim::mapEntries() const {
    std::vector<std::pair<uint8_t, std::string>> out;
    const auto image = mapFile();
    if (!image) return out;
    for (size_t at = 4; at < image->size();) {
        const auto end = std::find(image->begin() + long(at), image->end(), 0);
        if (end == image->end() || end == image->begin() + long(at)) break;
        out.emplace_back((*image)[at], std::string(image->begin() + long(at) + 1, end));
        at = size_t(end - image->begin()) + 1;
    }
    return out;
}

void KazTokenSim::setCertificateBody(uint8_t id, const Bytes &body) {
    File *dir = find({kTop, kContainers, 0x6004});
    removeFile({kTop, kContainers, 0x6004, id});
    auto f = std::make_unique<File>();
    f->fid = id;
    f->fcp = efTemplate(id, body.size());
    f->data = body;
    dir->children.push_back(std::move(f));
}

// Key files of the same ID are replaced, but the map entry is always appended, so calling this
// twice for one ID leaves two entries. KeyKind::None writes no key files.
void KazTokenSim::addContainer(uint8_t id, const std::string &label, KeyKind kind, const std::optional<Bytes> &der) {
    Bytes image = mapFile().value_or(Bytes{});
    // A new map needs its 4 leading bytes before the first entry, because mapEntries() starts
    // reading behind them.
    if (image.empty()) image = {0x01, 0x00, 0x00, 0x10};
    image.push_back(id);
    image.insert(image.end(), label.begin(), label.end());
    image.push_back(0);
    setMapFile(image);

    auto addKey = [&](uint8_t tag, Bytes material) {
        const uint8_t dir = keyDirOf(tag);
        removeFile({kTop, kContainers, uint16_t(0x6000 | dir), id});
        auto f = std::make_unique<File>();
        f->fid = id;
        f->fcp = keyTemplate(tag, id);
        f->data = std::move(material);
        find({kTop, kContainers, uint16_t(0x6000 | dir)})->children.push_back(std::move(f));
    };
    if (kind == KeyKind::Rsa) {
        addKey(kRsaPrivate, testRsaKey());
        // The public file is derived from the same key as the private one, so signatures made with
        // the container match the public key it reports.
        addKey(kRsaPublic, rsa::modulus(testRsaKey()));
    } else if (kind == KeyKind::Gost) {
        addKey(kGostPrivate, testGostKey(id));
        addKey(kGostPublic, gostPublic(testGostKey(id)));
    }
    if (der) setCertificateBody(id, gzipMember(*der));
}

// ---------------------------------------------------------------- commands

struct KazTokenSim::Command {
    uint8_t cla, ins, p1, p2;
    Bytes data;
    bool hasLe = false;
    size_t ne = 0;  // Le 00 asks for 256 bytes
};

void KazTokenSim::powerOff() { resetVolatile(); }

// Forgets the session but not the card: files, PIN and retry counter stay. lastBlock_ is kept too,
// so the last signed block can still be inspected after power-off.
void KazTokenSim::resetVolatile() {
    loggedIn_ = false;
    df_.clear();
    ef_.reset();
    seAlgorithm_ = seKey_ = 0;
    chain_.clear();
    pending_.clear();
}

Bytes KazTokenSim::handle(std::span<const uint8_t> apdu) {
    if (apdu.size() < 4) return sw(kWrongLength);
    Command c{apdu[0], apdu[1], apdu[2], apdu[3], {}, false, 0};
    // The length decides the form: 4 bytes carry neither data nor Le, 5 bytes end in Le, and
    // longer ones have Lc and data. 00 A4 08 00 04 10 00 10 00 has 9 = 5 + 4 bytes, so no Le; a
    // tenth byte would be Le and is accepted on T=1 only. Lc 00 is refused, which also rules out
    // extended-length commands.
    if (apdu.size() == 5) {
        c.hasLe = true;
        c.ne = apdu[4] ? apdu[4] : 256;
    } else if (apdu.size() > 5) {
        const size_t lc = apdu[4];
        // T=0 carries data or an expected length, not both.
        const bool withLe = apdu.size() == 6 + lc && protocol_ == Protocol::T1;
        if (lc == 0 || (apdu.size() != 5 + lc && !withLe)) return sw(kWrongLength);
        c.data.assign(apdu.begin() + 5, apdu.begin() + 5 + long(lc));
        if (withLe) {
            c.hasLe = true;
            c.ne = apdu.back() ? apdu.back() : 256;
        }
    }
    // Waiting reply data survives only a GET RESPONSE, and a signature chain only another 2A
    // command. This happens before dispatch, so even a command that is then refused ends them; one
    // refused for its length above does not.
    if (c.ins != 0xC0) pending_.clear();
    if (c.ins != 0x2A) chain_.clear();
    return dispatch(c);
}

Bytes KazTokenSim::dispatch(const Command &c) {
    if (c.cla == 0x80) {
        if (c.ins != 0x40) return sw(kInsUnknown);
        // Only the login is dropped: the selected file and the chosen signing key remain.
        loggedIn_ = false;  // log out
        return sw(kOk);
    }
    // Class 10 marks a part of a chain that has more to come, which is accepted for signature
    // input alone.
    if (c.cla == 0x10) return c.ins == 0x2A ? computeSignature(c) : sw(kClaUnknown);
    if (c.cla != 0x00) return sw(kClaUnknown);
    switch (c.ins) {
    case 0xA4: return select(c);
    case 0xE0: return createFile(c);
    case 0xE4: return deleteFile(c);
    case 0xB0: return readBinary(c);
    case 0xD6: return updateBinary(c);
    case 0x20: return verify(c);
    case 0x24: return changeReferenceData(c);
    case 0x22: return manageSecurityEnvironment(c);
    case 0x2A: return computeSignature(c);
    case 0x46: return keyCommand(c);
    // Le is the number of random bytes wanted, so the command can't do without it. No login is
    // needed.
    case 0x84:
        if (!c.hasLe || c.p1 || c.p2) return sw(c.hasLe ? kWrongP1P2 : kWrongLength);
        return reply(c, randomBytes(c.ne));
    case 0xC0: return getResponse(c);
    default: return sw(kInsUnknown);
    }
}

// Success with reply data. T=1 hands out what Le asks for (nothing without
// Le); T=0 gives a case-2 reply at once and keeps any other for GET RESPONSE.
Bytes KazTokenSim::reply(const Command &c, Bytes data) {
    if (c.hasLe) {
        if (data.size() > c.ne) data.resize(c.ne);
        return withSw(std::move(data), kOk);
    }
    if (protocol_ == Protocol::T1 || data.empty()) return sw(kOk);
    pending_ = std::move(data);
    // SW2 can't express 256 or more, so 00 stands for that. A 256-byte signature answers 6100 and
    // GET RESPONSE with Le 00 fetches it whole; 300 bytes would give 6100, then 256 bytes with
    // 612C for the remaining 44.
    return sw(uint16_t(0x6100 | (pending_.size() >= 256 ? 0 : pending_.size())));
}

Bytes KazTokenSim::getResponse(const Command &c) {
    if (pending_.empty()) return sw(kConditions);
    if (!c.hasLe || c.p1 || c.p2) return sw(kWrongLength);
    // Asking for too much consumes nothing, so the host can repeat with the right length: with 64
    // bytes waiting, Le 00 gets 6C40, and Le 40 then gets them all with 9000.
    if (c.ne > pending_.size()) return sw(uint16_t(0x6C00 | pending_.size()));
    Bytes out(pending_.begin(), pending_.begin() + long(c.ne));
    pending_.erase(pending_.begin(), pending_.begin() + long(c.ne));
    if (pending_.empty()) return withSw(std::move(out), kOk);
    return withSw(std::move(out), uint16_t(0x6100 | (pending_.size() >= 256 ? 0 : pending_.size())));
}

Bytes KazTokenSim::select(const Command &c) {
    if (c.data.empty() || c.data.size() % 2) return sw(kWrongLength);
    Path path;
    // P1 08 gives a path starting below the MF; P1 00 names one direct child of the current DF.
    // The selection changes only once the file is found, so a failed SELECT leaves the old one in
    // place.
    if (c.p1 == 0x08) {
        for (size_t i = 0; i < c.data.size(); i += 2) path.push_back(uint16_t(c.data[i] << 8 | c.data[i + 1]));
    } else if (c.p1 == 0x00 && c.data.size() == 2) {
        path = df_;
        path.push_back(uint16_t(c.data[0] << 8 | c.data[1]));
    } else {
        return sw(kWrongP1P2);
    }
    File *f = find(path);
    if (!f) return sw(kNotFound);
    if (f->df) {
        df_ = path;
        ef_.reset();
    } else {
        // Selecting an EF also makes its parent the current DF, which later relative SELECT,
        // CREATE and DELETE commands build on.
        df_.assign(path.begin(), path.end() - 1);
        ef_ = path.back();
    }
    // P2 with both 0C bits set asks for no template, and the answer is then just 9000.
    const bool fcp = (c.p2 & 0x0C) != 0x0C;
    return reply(c, fcp ? answerTemplate(f->fcp) : Bytes{});
}

Bytes KazTokenSim::createFile(const Command &c) {
    if (!loggedIn_) return sw(kSecurity);
    auto tlvs = parseTemplate(c.data);
    if (!tlvs) return sw(kWrongData);
    const Bytes *desc = tlv(*tlvs, 0x82), *fid = tlv(*tlvs, 0x83), *size = tlv(*tlvs, 0x80);
    if (!desc || desc->size() != 2 || !fid || fid->size() != 2 || !size || size->size() != 2)
        return sw(kWrongData);
    auto f = std::make_unique<File>();
    f->fid = uint16_t((*fid)[0] << 8 | (*fid)[1]);
    f->df = (*desc)[0] == 0x38;
    // Has to be set before keyTag() is called below, which reads the kind from this template.
    f->fcp = c.data;
    Path parent = df_;
    if ((*desc)[0] == 0x10) {
        // The card files a key by its kind, wherever the host stands.
        const uint8_t tag = f->keyTag();
        if (tag != kRsaPrivate && tag != kRsaPublic && tag != kGostPrivate && tag != kGostPublic)
            return sw(kWrongData);
        parent = {kTop, kContainers, uint16_t(0x6000 | keyDirOf(tag))};
    } else if (!f->df) {
        if ((*desc)[0] != 0x01) return sw(kWrongData);
        // A plain EF gets its full size in zeros at once, since UPDATE BINARY can't enlarge it: 80
        // 02 00 40 makes 64 bytes. Key files stay empty, which marks them as not generated.
        f->data.assign(templateSize(c.data), 0x00);
    }
    File *dir = find(parent);
    if (!dir || !dir->df) return sw(kNotFound);
    // IDs need to be unique only within one directory, so both halves of a key pair can use the
    // container's ID.
    if (dir->child(f->fid)) return sw(kExists);
    // Copied out first, because f is null once the tree has taken ownership. The new file then
    // becomes the selected one; for a key file this moves the current DF to its key directory.
    const uint16_t id = f->fid;
    const bool isDf = f->df;
    dir->children.push_back(std::move(f));
    df_ = parent;
    ef_.reset();
    if (isDf) df_.push_back(id);
    else ef_ = id;
    return sw(kOk);
}

Bytes KazTokenSim::deleteFile(const Command &c) {
    if (!loggedIn_) return sw(kSecurity);
    File *df = currentDf();
    uint16_t id;
    // Without data the current EF is deleted; with a file ID, that child of the current DF is,
    // which may be a DF with all its contents.
    if (c.data.empty()) {
        if (!ef_) return sw(kNotAllowed);
        id = *ef_;
    } else {
        if (c.data.size() != 2) return sw(kWrongLength);
        id = uint16_t(c.data[0] << 8 | c.data[1]);
        if (!df->child(id)) return sw(kNotFound);
    }
    Path path = df_;
    path.push_back(id);
    removeFile(path);
    if (ef_ == id) ef_.reset();
    return sw(kOk);
}

Bytes KazTokenSim::readBinary(const Command &c) {
    File *f = currentEf();
    if (!f) return sw(kNotAllowed);
    if (f->keyTag()) return sw(kSecurity);
    if (!c.hasLe) return sw(kWrongLength);
    if (c.p1 & 0x80) return sw(kWrongP1P2);
    const size_t offset = size_t(c.p1) << 8 | c.p2;
    // This also catches empty files, so at least one byte is left to read from here on.
    if (offset >= f->data.size()) return sw(kWrongOffset);
    const size_t n = std::min(c.ne, f->data.size() - offset);
    Bytes data(f->data.begin() + long(offset), f->data.begin() + long(offset + n));
    // When the file ends early the protocols differ. For 300 bytes read from offset 256 with Le
    // 00, 44 are left: T=1 returns them with 6282, T=0 returns only 6C2C and the host asks again
    // with that length.
    if (n == c.ne) return withSw(std::move(data), kOk);
    if (protocol_ == Protocol::T0) return sw(uint16_t(0x6C00 | n));
    return withSw(std::move(data), kEndOfFile);
}

Bytes KazTokenSim::updateBinary(const Command &c) {
    if (!loggedIn_) return sw(kSecurity);
    File *f = currentEf();
    if (!f) return sw(kNotAllowed);
    if (f->keyTag()) return sw(kSecurity);
    if (c.data.empty() || c.hasLe) return sw(kWrongLength);
    if (c.p1 & 0x80) return sw(kWrongP1P2);
    const size_t offset = size_t(c.p1) << 8 | c.p2;
    if (offset >= f->data.size()) return sw(kWrongOffset);
    // Written as a subtraction, which can't wrap because the offset was just checked to lie inside
    // the file. A write that would run past the end changes nothing.
    if (c.data.size() > f->data.size() - offset) return sw(kWrongLength);
    std::copy(c.data.begin(), c.data.end(), f->data.begin() + long(offset));
    return sw(kOk);
}

Bytes KazTokenSim::verify(const Command &c) {
    if (c.p1 != 0x00 || c.p2 != 0x02) return sw(kNoData);
    // Checked before the PIN is compared, so a blocked card refuses the right PIN as well.
    if (retries_ == 0) return sw(kBlocked);
    // An empty VERIFY only asks for the counter: neither the counter nor the login changes. The
    // count shares a byte with C0, so it must stay at 15 or below; a full counter of 10 reads
    // 63CA.
    if (c.data.empty()) return sw(uint16_t(0x63C0 | retries_));
    if (std::string(c.data.begin(), c.data.end()) == pin_) {
        retries_ = kMaxRetries;
        loggedIn_ = true;
        return sw(kOk);
    }
    // A wrong PIN also ends an existing login. From a full counter the first miss answers 63C9 and
    // the tenth 63C0; after that the answer is 6983.
    loggedIn_ = false;
    --retries_;
    return sw(uint16_t(0x63C0 | retries_));
}

Bytes KazTokenSim::changeReferenceData(const Command &c) {
    if (c.p1 != 0x01 || c.p2 != 0x02) return sw(kWrongP1P2);
    if (!loggedIn_) return sw(kSecurity);
    const Bytes &d = c.data;
    // 80 02 00 n A5 n PIN
    if (d.size() < 7 || d[0] != 0x80 || d[1] != 0x02 || d[2] != 0x00 || d[4] != 0xA5 || d[3] != d[5] ||
        d.size() != size_t(6 + d[5]))
        return sw(kWrongData);
    pin_.assign(d.begin() + 6, d.end());
    retries_ = kMaxRetries;
    return sw(kOk);
}

Bytes KazTokenSim::manageSecurityEnvironment(const Command &c) {
    if (c.p1 != 0x41 || c.p2 != 0xB6) return sw(kWrongP1P2);
    const Bytes &d = c.data;
    // (91 | 95) 01 40 84 01 ID
    if (d.size() != 6 || (d[0] != 0x91 && d[0] != 0x95) || d[1] != 0x01 || d[2] != 0x40 || d[3] != 0x84 ||
        d[4] != 0x01)
        return sw(kWrongData);
    // The key must exist with its material before it can be chosen. On failure the earlier choice
    // stays in force. Login isn't asked for here but when signing.
    if (!keyFile(kDirPrivate, d[5], d[0] == 0x91 ? kGostPrivate : kRsaPrivate)) return sw(kNoData);
    seAlgorithm_ = d[0];
    seKey_ = d[5];
    return sw(kOk);
}

Bytes KazTokenSim::computeSignature(const Command &c) {
    if (c.p1 != 0x9E || c.p2 != 0x9A) return sw(kWrongP1P2);
    if (c.data.empty()) return sw(kWrongLength);
    if (!loggedIn_) return sw(kSecurity);
    if (!seAlgorithm_) return sw(kConditions);
    const bool gost = seAlgorithm_ == 0x91;
    // Looked up again for each part, since the key file may have been deleted after it was chosen.
    File *key = keyFile(kDirPrivate, seKey_, gost ? kGostPrivate : kRsaPrivate);
    if (!key) return sw(kNoData);
    chain_.insert(chain_.end(), c.data.begin(), c.data.end());
    // Parts of a chain are only collected. A short command carries at most 255 bytes, so a
    // 256-byte RSA block has to come in at least two, for instance 255 with class 10 and 1 with
    // class 00.
    if (c.cla == 0x10) return sw(kOk);
    // The chain is used up whatever happens next, so after an error the host starts again from the
    // first part. The clear() makes the moved-from buffer definitely empty.
    Bytes input = std::move(chain_);
    chain_.clear();
    if (gost) return reply(c, gostSignature(key->data, input));

    // The host sends the block least significant byte first.
    if (input.size() != kRsaBytes) return sw(kWrongLength);
    // Recorded before the private key operation, so the block can be inspected even when that
    // operation fails.
    lastBlock_ = reversed(input);
    const Bytes sig = rsa::privateOp(key->data, lastBlock_).value_or(Bytes{});
    if (sig.empty()) return sw(kWrongData);
    return reply(c, reversed(sig));
}

Bytes KazTokenSim::keyCommand(const Command &c) {
    const uint8_t id = c.p2;
    if (c.p1 == 0x00) {  // GENERATE key pair id into its two key files
        if (!loggedIn_) return sw(kSecurity);
        File *priv = containerFile(kDirPrivate, id), *pub = containerFile(kDirPublic, id);
        // Generation fills existing files, so both must have been created first, and their tags
        // decide between RSA and GOST; a mixed pair is refused. Keys already in the files are
        // overwritten.
        if (!priv || !pub) return sw(kNotFound);
        if (priv->keyTag() == kRsaPrivate && pub->keyTag() == kRsaPublic) {
            priv->data = rsa::generate(2048);
            if (priv->data.empty()) return sw(kWrongData);
            pub->data = rsa::modulus(priv->data);
        } else if (priv->keyTag() == kGostPrivate && pub->keyTag() == kGostPublic) {
            priv->data = randomBytes(32);
            pub->data = gostPublic(priv->data);
        } else {
            return sw(kWrongData);
        }
        return sw(kOk);
    }
    if (c.p1 == 0x81) {  // read the public key of id
        if (!c.hasLe) return sw(kWrongLength);
        File *pub = containerFile(kDirPublic, id);
        if (!pub) return sw(kNotFound);
        if (pub->data.empty()) return sw(kNoData);
        // The modulus goes out least significant byte first.
        if (pub->keyTag() == kRsaPublic) return reply(c, reversed(pub->data));
        if (pub->keyTag() == kGostPublic) return reply(c, pub->data);
        return sw(kNoData);
    }
    return sw(kWrongP1P2);
}

// ---------------------------------------------------------------- state

std::string KazTokenSim::saveState() const {
    std::ostringstream out;
    out << "kaztoken 1\npin " << field(Bytes(pin_.begin(), pin_.end())) << "\nretries " << retries_ << "\n";
    // Writes each DF before its children, which loadState() depends on to find the parent. The
    // path is the file IDs run together: container 1's private key is "ef 1000100060020001",
    // followed by template and data. The lambda takes itself as an argument in order to recurse.
    auto walk = [&](auto &self, const File &dir, Bytes path) -> void {
        for (const auto &f : dir.children) {
            Bytes p = path;
            p.push_back(uint8_t(f->fid >> 8));
            p.push_back(uint8_t(f->fid));
            if (f->df) {
                out << "df " << field(p) << " " << field(f->fcp) << "\n";
                self(self, *f, p);
            } else {
                out << "ef " << field(p) << " " << field(f->fcp) << " " << field(f->data) << "\n";
            }
        }
    };
    walk(walk, mf_, {});
    return out.str();
}

bool KazTokenSim::loadState(const std::string &state) {
    if (state.empty()) return true;  // a new token keeps its layout
    std::istringstream in(state);
    std::string line;
    if (!std::getline(in, line) || line != "kaztoken 1") return false;
    // Everything is read into local values and moved into the card only at the end, so a malformed
    // state returns false and leaves the card as it was.
    File mf;
    mf.fid = 0x3F00;
    mf.df = true;
    std::string pin;
    unsigned retries = kMaxRetries;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, a, b, d;
        words >> kind >> a;
        if (kind == "pin") {
            auto v = unfield(a);
            if (!v) return false;
            pin.assign(v->begin(), v->end());
        } else if (kind == "retries") {
            retries = unsigned(std::atoi(a.c_str()));
        } else if (kind == "df" || kind == "ef") {
            words >> b >> d;
            auto path = unfield(a), fcp = unfield(b);
            auto data = kind == "ef" ? unfield(d) : std::optional<Bytes>(Bytes{});
            if (!path || path->empty() || path->size() % 2 || !fcp || !data) return false;
            File *dir = &mf;
            // Follows all IDs but the last, which names the file itself: an 8-byte path descends
            // three directories at i = 0, 2 and 4. A parent that hasn't been read yet makes the
            // load fail.
            for (size_t i = 0; i + 2 < path->size() && dir; i += 2) dir = dir->child(uint16_t((*path)[i] << 8 | (*path)[i + 1]));
            if (!dir || !dir->df) return false;
            auto f = std::make_unique<File>();
            f->fid = uint16_t(path->at(path->size() - 2) << 8 | path->back());
            f->df = kind == "df";
            f->fcp = std::move(*fcp);
            f->data = std::move(*data);
            dir->children.push_back(std::move(f));
        } else if (!kind.empty()) {
            return false;
        }
    }
    mf_ = std::move(mf);
    pin_ = pin;
    retries_ = retries;
    // The old selection, login and signing key belonged to the replaced tree.
    resetVolatile();
    return true;
}

// ---------------------------------------------------------------- crypto

Bytes KazTokenSim::gostPublic(const Bytes &gostPrivate) { return sha512("kaztoken-gost-public", {gostPrivate}); }

Bytes KazTokenSim::gostSignature(const Bytes &gostPrivate, const Bytes &data) {
    return sha512("kaztoken-gost-sign", {gostPrivate, data});
}

// The container ID goes into the hash, so containers get different keys that are the same on every
// run.
Bytes KazTokenSim::testGostKey(uint8_t id) {
    const Bytes idByte{id};
    return sha256("kaztoken-gost-key", {idByte});
}

Bytes KazTokenSim::testRsaKey() { return rsa::fixed("kaztoken").key; }

Bytes KazTokenSim::testCertificate() { return rsa::fixed("kaztoken").certificate; }

// ---------------------------------------------------------------- layout

void KazTokenSim::layOutStandard(KazTokenSim &card) {
    card.addContainer(1, kRsaLabel, KeyKind::Rsa, testCertificate());
    card.addContainer(2, kGostLabel, KeyKind::Gost);
}

std::unique_ptr<KazTokenSim> KazTokenSim::standard(Protocol protocol) {
    auto card = std::make_unique<KazTokenSim>(protocol);
    layOutStandard(*card);
    return card;
}

}  // namespace sim
