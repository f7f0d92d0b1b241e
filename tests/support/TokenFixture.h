// Fixture for a token driver's in-process tests: one reader holding a
// simulated token in the fake PC/SC layer, the module initialised and its
// slots read, and the session, search, attribute and command-log helpers
// those tests share.
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "sim/Card.h"
#include "support/Module.h"

namespace tokentest {

using sim::Bytes;

// Byte strings of commands and replies.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes sw(uint16_t s) { return {uint8_t(s >> 8), uint8_t(s)}; }
inline bool startsWith(const Bytes &b, const Bytes &prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}
inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// The status word of a reply, and the data before it.
inline uint16_t status(const Bytes &reply) {
    return reply.size() < 2 ? 0 : uint16_t(reply[reply.size() - 2] << 8 | reply.back());
}
inline Bytes dataOf(const Bytes &reply) { return reply.size() < 2 ? Bytes{} : Bytes(reply.begin(), reply.end() - 2); }

// True when the text was logged together with the number.
inline bool loggedWith(const std::string &text, unsigned long number) {
    for (const auto &l : debuglog::lines())
        if (l.text == text && l.number == number) return true;
    return false;
}
// The number logged with the first line of this text, if there is one.
inline std::optional<unsigned long> loggedNumber(const std::string &text) {
    for (const auto &l : debuglog::lines())
        if (l.text == text) return l.number;
    return std::nullopt;
}

// A simulator with a hook that may answer a command in its place.
template <class Sim>
class Tweakable : public Sim {
public:
    using Sim::Sim;
    std::function<std::optional<Bytes>(const Bytes &)> tweak;

protected:
    Bytes handle(std::span<const uint8_t> apdu) override {
        if (tweak)
            if (auto r = tweak(Bytes(apdu.begin(), apdu.end()))) return *r;
        return Sim::handle(apdu);
    }
};

// A card that answers each command `echoed` picks with 61 xx and hands the
// command itself back on the GET RESPONSE that follows, so that whatever the
// module sent (a PIN too) lands in its reply buffers. Other commands go to
// the simulator.
template <class Sim>
void echoCommands(Tweakable<Sim> &card, std::function<bool(const Bytes &)> echoed) {
    auto pending = std::make_shared<Bytes>();
    card.tweak = [pending, echoed](const Bytes &c) -> std::optional<Bytes> {
        if (!pending->empty() && startsWith(c, {0x00, 0xC0, 0x00, 0x00})) {
            Bytes reply = cat({*pending, sw(0x9000)});
            pending->clear();
            return reply;
        }
        if (!echoed(c)) return std::nullopt;
        *pending = c;
        return Bytes{0x61, uint8_t(c.size())};
    };
}

// True when the module's reply buffers hold these bytes anywhere.
inline bool replyBuffersHold(const Bytes &secret) {
    auto in = [&](const uint8_t *b, size_t n) { return std::search(b, b + n, secret.begin(), secret.end()) != b + n; };
    return in(pbyOutput, sizeof pbyOutput) || in(ucTempBigOutput, sizeof ucTempBigOutput);
}

// One command as sent, with the reply capacity the module allowed.
struct Sent {
    Bytes command;
    unsigned long capacity;
    bool operator==(const Sent &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const Sent &s) {
    static const char digits[] = "0123456789ABCDEF";
    for (uint8_t b : s.command) os << digits[b >> 4] << digits[b & 15] << ' ';
    return os << "(capacity " << s.capacity << ")";
}
using Trace = std::vector<Sent>;
inline Trace operator+(Trace a, const Trace &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// n commands of a trace from position `from` (fewer where it ends).
inline Trace slice(const Trace &t, size_t from, size_t n) {
    from = std::min(from, t.size());
    return Trace(t.begin() + long(from), t.begin() + long(std::min(t.size(), from + n)));
}

class TokenTest : public ModuleTest {
protected:
    TokenTest(CK_SLOT_ID slot, std::string pin) : slot_(slot), pin_(std::move(pin)) {}

    // Lays the reader with the card, initialises and reads the slots.
    void insert(const std::string &readerName, std::shared_ptr<sim::Card> card) {
        reader = fakepcsc::addReader(readerName, std::move(card));
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        refresh();
    }

    // A slot-list query: refreshes the slots (the table stays unless the card changed).
    void refresh() {
        CK_ULONG n = 0;
        ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    }
    // Marks the token's table to be read again at its next use, as the
    // module's own writes do.
    void rereadTable() {
        VORT_UseToken(slot_);
        oiFlags |= 1;
    }
    CK_RV openRv(CK_SESSION_HANDLE &h, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        return p11->C_OpenSession(slot_, flags, nullptr, nullptr, &h);
    }
    CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(openRv(h, flags), CKR_OK);
        return h;
    }
    CK_RV login(CK_SESSION_HANDLE h) { return login(h, pin_); }
    CK_RV login(CK_SESSION_HANDLE h, const std::string &pin) {
        return p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data())),
                            CK_ULONG(pin.size()));
    }
    CK_SESSION_HANDLE openLoggedIn() {
        CK_SESSION_HANDLE h = open();
        EXPECT_EQ(login(h), CKR_OK);
        return h;
    }
    CK_RV setPin(CK_SESSION_HANDLE h, const std::string &oldPin, const std::string &newPin) {
        auto u = [](const std::string &s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(s.data())); };
        return p11->C_SetPIN(h, u(oldPin), CK_ULONG(oldPin.size()), u(newPin), CK_ULONG(newPin.size()));
    }

    void clearLog() { fakepcsc::clearApduLog(); }
    Trace sent() const {
        Trace out;
        for (auto &r : fakepcsc::apduLog()) out.push_back({r.command, r.capacity});
        return out;
    }
    std::vector<Bytes> commands() const {
        std::vector<Bytes> out;
        for (auto &r : fakepcsc::apduLog()) out.push_back(r.command);
        return out;
    }
    size_t traffic() const { return fakepcsc::apduLog().size(); }

    // The value of one attribute (empty when it is not served).
    Bytes attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (p11->C_GetAttributeValue(h, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        if (p11->C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return {};
        v.resize(a.ulValueLen);
        return v;
    }

    std::vector<CK_OBJECT_HANDLE> findAll(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> templ = {}) {
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(p11->C_FindObjectsInit(h, templ.empty() ? nullptr : templ.data(), CK_ULONG(templ.size())), CKR_OK);
        CK_OBJECT_HANDLE buf[16];
        CK_ULONG n = 0;
        while (p11->C_FindObjects(h, buf, 16, &n) == CKR_OK && n > 0) out.insert(out.end(), buf, buf + n);
        EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
        return out;
    }

    CK_RV signInit(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mech{m, nullptr, 0};
        return p11->C_SignInit(h, &mech, key);
    }
    // A key pair by the mechanism, with empty templates.
    CK_RV generate(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE &pub, CK_OBJECT_HANDLE &priv) {
        CK_MECHANISM mech{m, nullptr, 0};
        return p11->C_GenerateKeyPair(h, &mech, nullptr, 0, nullptr, 0, &pub, &priv);
    }

    const VORT_OBJECT &object(CK_OBJECT_HANDLE h) const { return VORTObj[h - 1]; }
    template <class T>
    T &attrs(CK_OBJECT_HANDLE h) const {
        return *static_cast<T *>(VORTObj[h - 1].pAttrs);
    }

    size_t reader = 0;

private:
    CK_SLOT_ID slot_;
    std::string pin_;
};

}  // namespace tokentest
