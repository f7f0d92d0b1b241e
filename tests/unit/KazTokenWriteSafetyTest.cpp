// KAZTOKEN writes that fail part-way: every command of certificate
// storage, key generation and deletion refused in turn (three status words
// and a PC/SC failure), and the card afterwards holding what it held
// before, file for file; card replies of the wrong length refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "KazTokenFixture.h"
#include "support/Der.h"

namespace {

using namespace kaztoken;

// How a command is refused: a status word, or (status 0) PC/SC failing the
// transmission, so that the command never reaches the card.
struct Fault {
    const char *name;
    uint16_t status;
};
constexpr Fault kFaults[] = {{"6A 84", 0x6A84}, {"65 81", 0x6581}, {"6F 00", 0x6F00}, {"PC/SC", 0}};

// One object of a listing: class, container ID and label.
struct Listed {
    CK_OBJECT_CLASS cls;
    uint8_t id;
    std::string label;
    bool operator==(const Listed &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Listed &l) {
    return os << l.cls << "/" << int(l.id) << "/" << l.label;
}

class KazTokenWriteSafety : public BothProtocols {
protected:
    using Operation = std::function<CK_RV(CK_SESSION_HANDLE)>;

    // A fresh standard token in the reader, a logged-in session on it and
    // its table read.
    // A new card in a restarted library, so its handles are the first
    // table's positions again.
    CK_SESSION_HANDLE fresh() {
        p11->C_Finalize(nullptr);
        EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        card = std::make_shared<TweakableSim>(protocol());
        layOut(*card);
        fakepcsc::insertCard(reader, card);
        refresh();
        CK_SESSION_HANDLE h = openLoggedIn();
        findAll(h);
        clearLog();
        debuglog::clear();
        return h;
    }
    // The card's persistent state, independent of the order of its files.
    std::string state() const {
        std::istringstream in(card->saveState());
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (auto &l : lines) out += l + "\n";
        return out;
    }
    // What an enumeration of the card lists.
    std::vector<Listed> listing(CK_SESSION_HANDLE h) {
        EXPECT_EQ(fObjectsInitKT(&stVORTTokens, h), 0u);
        std::vector<Listed> out;
        for (CK_ULONG i = 0; i < ulObjCount; ++i)
            if (VORTObj[i].hObject != OBJECT_HANDLE_UNUSED)
                out.push_back({VORTObj[i].objClass, VORTObj[i].id[0], VORTObj[i].label});
        return out;
    }
    // Refuses the n-th command from now the fault's way.
    void arm(unsigned n, const Fault &f) {
        if (f.status) card->failNth(n, f.status);
        else fakepcsc::failCall(fakepcsc::Call::Transmit, SCARD_E_NOT_TRANSACTED, 1, n - 1);
    }
    // The commands of the operation run on a fresh token without a fault.
    std::vector<Bytes> successfulRun(const Operation &op) {
        CK_SESSION_HANDLE h = fresh();
        EXPECT_EQ(op(h), CKR_OK);
        return commands();
    }
    // The number of commands up to the operation's last card write.
    unsigned commandsToLastWrite(const Operation &op) {
        const auto c = successfulRun(op);
        unsigned last = 0;
        for (unsigned i = 0; i < c.size(); ++i) {
            const uint8_t ins = c[i][1];
            if (ins == 0xD6 || ins == 0xE0 || ins == 0xE4 || (ins == 0x46 && c[i][2] == 0x00)) last = i + 1;
        }
        return last;
    }
    // Each of the first `commands` commands of the operation refused in
    // turn, each fault. A refusal the operation may pass over (a probe for
    // an absent file, a result the Part does not look at) lets it succeed,
    // and done() checks it did its whole work; any other fails it, and
    // failed() looks at the card.
    using Check = std::function<void(unsigned, const std::string &, CK_SESSION_HANDLE)>;
    void refuseEach(const Operation &op, unsigned commands, const Check &failed,
                    const std::function<void(CK_SESSION_HANDLE)> &done) {
        for (unsigned n = 1; n <= commands; ++n) {
            for (const Fault &f : kFaults) {
                SCOPED_TRACE(testing::Message() << "command " << n << ", " << f.name);
                CK_SESSION_HANDLE h = fresh();
                const std::string before = state();
                arm(n, f);
                const CK_RV rv = op(h);
                fakepcsc::clearFailures();
                if (rv == CKR_OK) {
                    done(h);
                    continue;
                }
                EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
                failed(n, before, h);
            }
        }
    }
    // The card as it was, and the same listing as the standard token's.
    void expectUnchanged(const std::string &before, CK_SESSION_HANDLE h) {
        EXPECT_EQ(state(), before);
        EXPECT_EQ(listing(h), standardListing);
    }

    void SetUp() override {
        BothProtocols::SetUp();
        standardListing = listing(fresh());
        ASSERT_EQ(standardListing.size(), 5u);
    }

    std::vector<Listed> standardListing;
};
KAZTOKEN_BOTH_PROTOCOLS(KazTokenWriteSafety);

struct CertTemplate {
    explicit CertTemplate(const Bytes &value, uint8_t containerId) : der(value), id(containerId) {}
    Bytes der;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    uint8_t id;
    std::vector<CK_ATTRIBUTE> attrs() {
        return {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_VALUE, der.data(), CK_ULONG(der.size())},
                {CKA_ID, &id, 1}};
    }
};

// A certificate other than the one the standard token holds, of a size
// that takes two pieces.
Bytes otherCertificate() {
    Bytes der = KazTokenSim::testCertificate();
    for (size_t i = 0; i < 200; ++i) der.push_back(uint8_t(i * 37));
    return certificateAround(der);
}

TEST_P(KazTokenWriteSafety, CertificateStorageThatFailsLeavesTheOldCertificate) {
    // Container 1 holds a certificate to replace; container 2 none.
    for (uint8_t id : {1, 2}) {
        SCOPED_TRACE(int(id));
        const Operation store = [this, id](CK_SESSION_HANDLE h) {
            CertTemplate templ(otherCertificate(), id);
            auto a = templ.attrs();
            CK_OBJECT_HANDLE o = 0;
            return p11->C_CreateObject(h, a.data(), CK_ULONG(a.size()), &o);
        };
        refuseEach(
            store, commandsToLastWrite(store),
            [&](unsigned, const std::string &before, CK_SESSION_HANDLE h) { expectUnchanged(before, h); },
            [&](CK_SESSION_HANDLE) { EXPECT_EQ(gunzip(card->containerFile(kCert, id)->data), otherCertificate()); });
    }
}

TEST_P(KazTokenWriteSafety, KeyGenerationThatFailsLeavesTheTokenAsItWas) {
    for (CK_MECHANISM_TYPE m : {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_VORT_GOST_KEY_PAIR_GEN}) {
        SCOPED_TRACE(m);
        const Operation generateOne = [this, m](CK_SESSION_HANDLE h) {
            CK_OBJECT_HANDLE pub = 0, priv = 0;
            return generate(h, m, pub, priv);
        };
        refuseEach(
            generateOne, commandsToLastWrite(generateOne),
            [&](unsigned, const std::string &before, CK_SESSION_HANDLE h) { expectUnchanged(before, h); },
            [&](CK_SESSION_HANDLE h) {
                EXPECT_EQ(card->mapEntries().size(), 3u);
                EXPECT_EQ(listing(h).size(), 7u);
            });
    }
}

TEST_P(KazTokenWriteSafety, DeletionThatFailsBeforeAFileWentLeavesTheContainer) {
    const Operation destroy = [this](CK_SESSION_HANDLE h) {
        return p11->C_DestroyObject(h, kRsaCert);
    };
    // The container is whole until the DELETE FILE of its public key went
    // through (the map rewrite and that file's SELECT come before it).
    const auto run = successfulRun(destroy);
    const unsigned untilFirstFile = unsigned(std::find(run.begin(), run.end(), kDeleteSelected) - run.begin()) + 1;
    ASSERT_LT(untilFirstFile, run.size());
    refuseEach(destroy, commandsToLastWrite(destroy), [&](unsigned n, const std::string &before, CK_SESSION_HANDLE h) {
        if (n <= untilFirstFile) return expectUnchanged(before, h);
        // A key gone cannot be put back: the container leaves the map, the
        // other container keeps everything it had.
        EXPECT_EQ(card->mapFile(), mapImage({{2, KazTokenSim::kGostLabel}}));
        EXPECT_NE(card->containerFile(kPriv, 2), nullptr);
        EXPECT_NE(card->containerFile(kPub, 2), nullptr);
        const auto l = listing(h);
        EXPECT_EQ(l, std::vector<Listed>(standardListing.begin() + 3, standardListing.end()));
    }, [&](CK_SESSION_HANDLE) { FAIL() << "a refused command of the deletion passed over"; });
}

TEST_P(KazTokenWriteSafety, MapCreateFileFailingOnceLeavesEveryContainerListed) {
    // The case of a full card: the map's CREATE FILE answers 6A 84 once.
    for (int deletion = 0; deletion < 2; ++deletion) {
        SCOPED_TRACE(deletion);
        CK_SESSION_HANDLE h = fresh();
        const std::string before = state();
        bool refused = false;
        card->tweak = [&](const Bytes &c) -> std::optional<Bytes> {
            if (!refused && startsWith(c, {0x00, 0xE0, 0x00, 0x00, 0x1F}) && c[17] == 0x10 && c[18] == 0x10) {
                refused = true;
                return sw(0x6A84);
            }
            return std::nullopt;
        };
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        EXPECT_EQ(deletion ? p11->C_DestroyObject(h, kGostPriv) : generate(h, CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv),
                  CKR_FUNCTION_FAILED);
        EXPECT_TRUE(refused);
        EXPECT_TRUE(loggedWith("KAZTOKEN updateMapFile 3 APDU read file error ", 0x6A84));
        EXPECT_TRUE(loggedWith(deletion ? "KAZTOKEN DestroyObject update map file error "
                                        : "KAZTOKEN GenerateKeyPair Update map file error ",
                               2));
        expectUnchanged(before, h);
    }
}

TEST_P(KazTokenWriteSafety, AKeyFileThatExistsEndsTheGenerationAndStays) {
    // The map lost container 3, whose files are still on the card.
    CK_SESSION_HANDLE h = fresh();
    card->addContainer(3, hexLabel(3), KazTokenSim::KeyKind::Rsa);
    card->setMapFile(mapImage({{1, KazTokenSim::kRsaLabel}, {2, KazTokenSim::kGostLabel}}));
    const std::string before = state();
    debuglog::clear();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(generate(h, CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(loggedWith("KAZTOKEN GenerateKeyPair 1 APDU gen key pair rsa error ", 0x6A89));
    EXPECT_EQ(state(), before);  // container 3's key files included
    EXPECT_EQ(listing(h), standardListing);
}

TEST_P(KazTokenWriteSafety, StoringACertificateHandsOutItsHandle) {
    for (auto [id, expected] : {std::pair{uint8_t(2), CK_OBJECT_HANDLE(6)}, std::pair{uint8_t(1), CK_OBJECT_HANDLE(3)}}) {
        CK_SESSION_HANDLE h = fresh();
        CertTemplate templ(otherCertificate(), id);
        auto a = templ.attrs();
        CK_OBJECT_HANDLE o = 77;
        ASSERT_EQ(p11->C_CreateObject(h, a.data(), CK_ULONG(a.size()), &o), CKR_OK);
        EXPECT_EQ(o, expected);
        EXPECT_EQ(object(o).objClass, CKO_CERTIFICATE);
        EXPECT_EQ(object(o).id[0], id);
        EXPECT_EQ(gunzip(card->containerFile(kCert, id)->data), templ.der);
    }
}

// ---------------------------------------------------------------- reply lengths

TEST_P(KazTokenWriteSafety, RepliesOfAnotherLengthAreRefused) {
    struct Case {
        const char *what;
        Bytes command;  // the command whose reply is changed
        size_t length;  // what it must return
        const char *text;
    };
    const Case cases[] = {
        {"RSA signature", {0x00, 0x2A, 0x9E, 0x9A}, 256, "KAZTOKEN Sign RSA signature length error "},
        {"GOST signature", {0x00, 0x2A, 0x9E, 0x9A}, 64, "KAZTOKEN Sign GOST signature length error "},
        {"GOST public key", {0x00, 0x46, 0x81, 0x02}, 64, "KAZTOKEN GetPublicKey GOST public key length error "},
    };
    for (const Case &c : cases) {
        for (int delta : {-1, 1}) {
            SCOPED_TRACE(testing::Message() << c.what << " " << delta);
            CK_SESSION_HANDLE h = fresh();
            const size_t length = c.length + size_t(delta);
            // The reply comes whole on T=1 (where a longer one does not fit
            // the capacity at all) and as a GET RESPONSE chain on T=0.
            Bytes rest;
            auto announce = [](size_t n) { return sw(uint16_t(0x6100 | (std::min<size_t>(n, 256) & 0xFF))); };
            auto next = [&rest, announce]() {
                const size_t n = std::min<size_t>(rest.size(), 256);
                Bytes part(rest.begin(), rest.begin() + long(n));
                rest.erase(rest.begin(), rest.begin() + long(n));
                return cat({part, rest.empty() ? sw(0x9000) : announce(rest.size())});
            };
            card->tweak = [&](const Bytes &cmd) -> std::optional<Bytes> {
                if (startsWith(cmd, c.command)) {
                    rest = Bytes(length, 0x5A);
                    if (!t0()) return next();
                    return announce(length);
                }
                if (!rest.empty() && startsWith(cmd, {0x00, 0xC0})) return next();
                return std::nullopt;
            };
            debuglog::clear();
            if (c.command[1] == 0x2A) {
                const bool rsa = c.length == 256;
                ASSERT_EQ(signInit(h, rsa ? CKM_RSA_PKCS : CKM_VORT_GOST_SIGN, rsa ? kRsaPriv : kGostPriv), CKR_OK);
                uint8_t data[32] = {1}, sig[512];
                CK_ULONG n = sizeof sig;
                EXPECT_EQ(p11->C_Sign(h, data, sizeof data, sig, &n), CKR_FUNCTION_FAILED);
            } else {
                EXPECT_EQ(fGetPublicKeyKT(&stVORTTokens, h, kGostPub), 2u);
                EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kGostPub).valueLen, 0u);
            }
            const size_t capacity = c.length + 2;
            if (t0() || length + 2 <= capacity) {
                EXPECT_TRUE(loggedWith(c.text, length));
            }
        }
    }
}

}  // namespace
