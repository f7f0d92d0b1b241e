/*
 * Answers command APDUs from an in-memory list of key containers, so a host can use a token applet
 * with no card present. handle() checks the framing, deals with SELECT, the variable reset and the
 * two PIN commands itself, and passes other class-80 commands to the family's command(), which can
 * build on the shared operations below. Those operations return a status word, with data where
 * there is some, and lean on one selection flag, one login flag and one retry counter. SELECT must
 * succeed before any class-80 command is served, and generating, deleting and GOST signing also
 * need a login. saveState() and loadState() carry the containers, PIN and retry count as text, but
 * not selection or login.
 */
#include "AppletSim.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>

#include "SimCrypto.h"
#include "SimRsa.h"

namespace sim {

AppletSim::AppletSim(std::string stateTag, Bytes aid, uint8_t verifyP1, uint8_t changePinP1)
    : stateTag_(std::move(stateTag)), aid_(std::move(aid)), verifyP1_(verifyP1), changePinP1_(changePinP1) {}

void AppletSim::powerOff() {
    selected_ = false;
    resetVolatile();
}

// An override that clears more must still clear loggedIn_: power-off, SELECT and 80 15 20 all end
// the login through this call.
void AppletSim::resetVolatile() { loggedIn_ = false; }

AppletSim::Container *AppletSim::find(const Bytes &name) {
    for (auto &c : containers_)
        if (c.name == name) return &c;
    return nullptr;
}

// The reference points into the vector, so it holds only until a container is next added or
// erased.
AppletSim::Container &AppletSim::addContainer(Bytes name) {
    containers_.push_back(Container{std::move(name), {}, false, {}, {}});
    return containers_.back();
}

// The pair depends on the name alone, so equal names give equal keys. Only a flag is kept for the
// public half, as gostPublic() can recompute its value from the private one.
void AppletSim::giveGostPair(Container &c) {
    c.gostPrivate = sha256("gost-private", {c.name});
    c.gostPublic = true;
}

void AppletSim::giveCertificate(Container &c, const Bytes &der) { c.certificate = gzipMember(der); }

Bytes AppletSim::gostPublic(const Bytes &priv) { return sha512("gost-public", {priv}); }

Bytes AppletSim::gostSignature(const Bytes &priv, const Bytes &data) { return sha512("gost-sign", {priv, data}); }

Bytes AppletSim::rsaModulus(const Bytes &rsaKey) { return rsa::modulus(rsaKey); }

Bytes AppletSim::rsaPublicKeyDer(const Bytes &rsaKey) { return rsa::publicKeyInfo(rsaKey); }

bool AppletSim::rsaVerify(const Bytes &rsaKey, const Bytes &data, const Bytes &sig) {
    return rsa::verify(rsaKey, data, sig);
}

// A body that cannot be unpacked comes back empty, just like a packed empty one.
Bytes AppletSim::gunzip(const Bytes &body) { return gunzipMember(body).value_or(Bytes{}); }

// ------------------------------------------------------------ persistence

std::string AppletSim::hex(const Bytes &b) { return sim::hex(b); }

std::optional<Bytes> AppletSim::unhex(const std::string &s) { return sim::unhex(s); }

std::string AppletSim::optHex(const std::optional<Bytes> &b) { return b ? hex(*b) : "-"; }

std::string AppletSim::saveState() const {
    std::ostringstream out;
    out << stateTag_ << " 1\n";
    saveExtra(out);
    out << "pin " << hex(Bytes(pin_.begin(), pin_.end())) << "\n";
    out << "retries " << retries_ << "\n";
    for (auto &c : containers_)
        out << "container " << hex(c.name) << " " << optHex(c.gostPrivate) << " "
            << (c.gostPublic ? 1 : 0) << " " << optHex(c.rsaKey) << " " << optHex(c.certificate)
            << "\n";
    return out.str();
}

// Parses into locals and replaces the base fields only after the last line is accepted, so a bad
// line leaves containers, PIN and retries as they were. Lines already given to loadExtra() have
// taken effect by then.
bool AppletSim::loadState(const std::string &state) {
    std::istringstream in(state);
    std::string tag, value;
    if (!(in >> tag >> value) || tag != stateTag_ || value != "1") return false;
    std::vector<Container> containers;
    std::string pin;
    unsigned retries = kMaxRetries;
    // Reverses optHex(): "-" leaves the value unset and still counts as success, while bad hex
    // fails.
    auto opt = [](const std::string &s, std::optional<Bytes> &to) {
        if (s == "-") return true;
        to = unhex(s);
        return to.has_value();
    };
    while (in >> tag) {
        if (tag == "pin") {
            std::optional<Bytes> b;
            if (!(in >> value) || !(b = unhex(value))) return false;
            pin.assign(b->begin(), b->end());
        } else if (tag == "retries") {
            if (!(in >> retries)) return false;
        } else if (tag == "container") {
            std::string name, gost, rsa, cert;
            int pub = 0;
            if (!(in >> name >> gost >> pub >> rsa >> cert)) return false;
            Container c;
            std::optional<Bytes> n;
            // A name of "-" gets through opt() but leaves n unset, hence the separate test: a
            // container must have a name.
            if (!opt(name, n) || !n || !opt(gost, c.gostPrivate) || !opt(rsa, c.rsaKey) ||
                !opt(cert, c.certificate))
                return false;
            c.name = *n;
            c.gostPublic = pub != 0;
            containers.push_back(std::move(c));
        } else if (!loadExtra(tag, in)) {
            return false;
        }
    }
    containers_ = std::move(containers);
    pin_ = std::move(pin);
    retries_ = retries;
    powerOff();
    return true;
}

// ------------------------------------------------------------ commands

Bytes AppletSim::handle(std::span<const uint8_t> apdu) {
    if (apdu.size() < 5) return sw(kWrongLength);
    Apdu a{apdu[0], apdu[1], apdu[2], apdu[3], {}, false};
    // A five-byte command has no data, and its last byte is not examined. With more bytes, a zero
    // fifth byte starts an extended length: 00 01 00 means 256 data bytes from offset 7.
    if (apdu.size() > 5) {
        size_t lc = apdu[4], at = 5;
        if (lc == 0 && apdu.size() >= 7) {
            a.extended = true;
            lc = size_t(apdu[5]) << 8 | apdu[6];
            at = 7;
        }
        a.data = apdu.subspan(at);
        if (a.data.size() != lc) return sw(kWrongLength);
    }
    if (a.cla == 0x00 && a.ins == 0xA4) {
        // The four-iterator compare also checks length, so a shortened AID does not match. A
        // refused SELECT leaves the earlier selection and login in place.
        if (a.p1 != 0x04 || a.p2 != 0x00 || a.extended || !std::equal(a.data.begin(), a.data.end(), aid_.begin(), aid_.end()))
            return sw(kNotFound);
        selected_ = true;
        resetVolatile();
        return sw(kOk);
    }
    if (a.cla != 0x80) return sw(kClaUnknown);
    if (!selected_) return sw(kInsUnknown);
    if (a.ins == 0x15 && a.p1 == 0x20) {  // also ends the login
        resetVolatile();
        return sw(kOk);
    }
    if (a.ins == 0x10 && a.p1 == verifyP1_) return verifyPin(a.data);
    if (a.ins == 0x10 && a.p1 == changePinP1_) return changePin(a.data);
    return command(a);
}

Bytes AppletSim::verifyPin(std::span<const uint8_t> pin) {
    // Tested first, so even the right PIN is refused once blocked and the decrement below cannot
    // wrap past zero.
    if (retries_ == 0) return sw(kPinBlocked);
    if (pin.size() != pin_.size() || !std::equal(pin.begin(), pin.end(), pin_.begin())) {
        --retries_;
        loggedIn_ = false;
        return sw(kWrongPin);
    }
    retries_ = kMaxRetries;
    loggedIn_ = true;
    return sw(kOk);
}

// For 8-digit PINs the data is 08 08, then 16 bytes, 18 in all. The old PIN goes through
// verifyPin(), so a wrong one costs a try and a right one refills the counter. The login flag is
// put back afterwards, so a change neither logs in nor out.
Bytes AppletSim::changePin(std::span<const uint8_t> data) {
    if (data.size() < 2 || data.size() != size_t(2 + data[0] + data[1])) return sw(kWrongLength);
    const bool wasLoggedIn = loggedIn_;
    Bytes r = verifyPin(data.subspan(2, data[0]));
    loggedIn_ = wasLoggedIn;
    if (r != sw(kOk)) return r;
    auto pin = data.subspan(2 + data[0], data[1]);
    pin_.assign(pin.begin(), pin.end());
    return sw(kOk);
}

Bytes AppletSim::containerCount() const {
    return withSw({uint8_t(containers_.size() >> 8), uint8_t(containers_.size())}, kOk);
}

Bytes AppletSim::containerName(std::span<const uint8_t> data) const {
    if (data.size() != 2 || data[0] != 0) return sw(kWrongLength);
    if (data[1] >= containers_.size()) return sw(kNotFound);
    return withSw(containers_[data[1]].name, kOk);
}

// Needs no login. For example, 00 02 41 42 00 03 asks whether container "AB" holds an RSA key. An
// unknown container and a missing kind get different status words.
Bytes AppletSim::probe(std::span<const uint8_t> data) {
    if (data.size() < 4 || data.size() != size_t(data[1]) + 4 || data[0] != 0 || data[data.size() - 2] != 0)
        return sw(kWrongLength);
    Container *c = find(Bytes(data.begin() + 2, data.end() - 2));
    if (!c) return sw(kContainerAbsent);
    bool present = false;
    switch (data.back()) {
    case 0: present = c->gostPrivate.has_value(); break;
    case 1: present = c->gostPrivate.has_value() && c->gostPublic; break;
    case 2: present = c->certificate.has_value(); break;
    case 3: present = c->rsaKey.has_value(); break;
    default: return sw(kWrongData);
    }
    return sw(present ? kOk : kKindAbsent);
}

Bytes AppletSim::deleteContainer(std::span<const uint8_t> data) {
    if (!loggedIn_) return sw(kSecurity);
    Container *c = namedContainer(data, 0);
    // namedContainer() tolerates bytes after the name, so the exact size is checked here.
    if (!c || data.size() != 2 + c->name.size()) return sw(kNotFound);
    containers_.erase(containers_.begin() + (c - containers_.data()));
    return sw(kOk);
}

// The length test comes first because it guards the read of data[head]. For RSA the first two
// bytes are the key size in bits, so 08 00 is 2048. made is written only on success and points
// into containers_, so use it before the list changes.
Bytes AppletSim::generate(bool gost, std::span<const uint8_t> data, size_t head, size_t nameLen, Container **made) {
    if (data.size() != head + 1 + nameLen || data[head] != nameLen) return sw(kWrongLength);
    if (!loggedIn_) return sw(kNotLoggedIn);
    Bytes name(data.begin() + long(head) + 1, data.end());
    if (find(name)) return sw(kExists);
    if (gost) {
        giveGostPair(addContainer(name));
    } else {
        unsigned bits = unsigned(data[0]) << 8 | data[1];
        // The key is made before the container, so a refused size leaves no empty container
        // behind.
        Bytes key = rsa::generate(bits);
        if (key.empty()) return sw(kWrongData);
        addContainer(name).rsaKey = std::move(key);
    }
    *made = &containers_.back();
    return sw(kOk);
}

// What follows the name arrives reversed and is turned back before signing, so the result equals
// gostSignature() over the host's own data. signature is untouched on failure.
Bytes AppletSim::gostSign(std::span<const uint8_t> data, Bytes *signature) {
    if (data.size() < 2 || data[0] != 0 || data.size() < size_t(data[1]) + 2) return sw(kWrongLength);
    Container *c = find(Bytes(data.begin() + 2, data.begin() + 2 + data[1]));
    if (!loggedIn_) return sw(kSecurity);
    if (!c) return sw(kNotFound);
    if (!c->gostPrivate) return sw(kNoObject);
    *signature = gostSignature(*c->gostPrivate, reversed(data.subspan(2 + data[1])));
    return sw(kOk);
}

std::optional<Bytes> AppletSim::rsaSignBlock(const Bytes &rsaKey, const std::array<uint8_t, 256> &block) {
    return rsa::privateOp(rsaKey, block);
}

AppletSim::Container *AppletSim::namedContainer(std::span<const uint8_t> data, size_t at) {
    // Each length is checked before the bytes it covers are read. Trailing bytes are allowed,
    // since some commands carry more after the name.
    if (data.size() < at + 2 || data[at] != 0 || data.size() < at + 2 + data[at + 1]) return nullptr;
    return find(Bytes(data.begin() + long(at) + 2, data.begin() + long(at) + 2 + data[at + 1]));
}

}  // namespace sim
