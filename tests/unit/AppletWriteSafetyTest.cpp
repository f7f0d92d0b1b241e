// eToken 72K and JaCarta writes that fail part-way, and replies of the wrong
// size. A certificate store, a key generation or a deletion with each of
// its commands refused in turn leaves every container as it was; a piece of
// a signature, a modulus, a GOST value or a certificate one byte short or
// long is refused.
#include <sstream>

#include "EToken72KFixture.h"
#include "JaCartaFixture.h"
#include "support/Der.h"

namespace {

using namespace applettest;

struct Fault {
    const char *name;
    uint16_t status;  // 0: PC/SC fails the transmission
};
constexpr Fault kFaults[] = {{"6A 84", 0x6A84}, {"65 81", 0x6581}, {"6F 00", 0x6F00}, {"PC/SC", 0}};

template <class Base, class Sim>
class WriteSafety : public Base {
protected:
    // A new card in a restarted library, so its handles are the first
    // table's positions again.
    CK_SESSION_HANDLE fresh() {
        this->p11->C_Finalize(nullptr);
        EXPECT_EQ(this->p11->C_Initialize(nullptr), CKR_OK);
        this->card = std::make_shared<Tweakable<Sim>>();
        Sim::layOutStandard(*this->card);
        fakepcsc::insertCard(this->reader, this->card);
        this->refresh();
        CK_SESSION_HANDLE h = this->openLoggedIn();
        this->findAll(h);
        this->clearLog();
        debuglog::clear();
        return h;
    }
    // (class, name) of each object the table lists after a fresh read.
    std::vector<std::pair<CK_OBJECT_CLASS, std::string>> listing(CK_SESSION_HANDLE h) {
        EXPECT_EQ(stVORTTokens.fObjectsInit(&stVORTTokens, h), 0u);
        std::vector<std::pair<CK_OBJECT_CLASS, std::string>> out;
        for (CK_ULONG i = 0; i < ulObjCount; ++i)
            if (VORTObj[i].hObject != OBJECT_HANDLE_UNUSED)
                out.push_back({VORTObj[i].objClass, std::string(VORTObj[i].label)});
        return out;
    }
    CK_RV store(CK_SESSION_HANDLE h, uint8_t index, CK_OBJECT_HANDLE *handle = nullptr) {
        return Base::store(h, certificate(), Bytes{index}, {}, handle);
    }
    // A certificate other than the standard token's, of a few pieces.
    static Bytes certificate() {
        Bytes der = Sim::testCertificate();
        for (size_t i = 0; i < 100; ++i) der.push_back(uint8_t(i * 41));
        return certificateAround(der);
    }

    // Each command of the operation, up to the table's rebuild, refused in
    // turn: it fails, and every container stays as it was.
    void refuseEachCommand(const std::function<CK_RV(CK_SESSION_HANDLE)> &op) {
        CK_SESSION_HANDLE h = fresh();
        ASSERT_EQ(op(h), CKR_OK);
        const auto run = this->commands();
        const unsigned path = unsigned(std::find(run.begin(), run.end(), kCount) - run.begin());
        ASSERT_GE(path, 1u);
        for (unsigned n = 1; n <= path; ++n) {
            for (const Fault &f : kFaults) {
                SCOPED_TRACE(testing::Message() << "command " << n << ", " << f.name);
                h = fresh();
                const auto before = listing(h);
                this->findAll(h);  // the core's table, read again after the listing's own read
                const std::string state = this->card->saveState();
                this->clearLog();
                if (f.status) this->failCommand(n, f.status);
                else fakepcsc::failCall(fakepcsc::Call::Transmit, SCARD_E_NOT_TRANSACTED, 1, n - 1);
                EXPECT_EQ(op(h), CKR_FUNCTION_FAILED);
                fakepcsc::clearFailures();
                EXPECT_EQ(this->card->saveState(), state);
                EXPECT_EQ(listing(h), before);
            }
        }
    }
    void refuseEachCommandOfEveryWrite() {
        // Container 0 holds a certificate to replace, container 1 none.
        for (uint8_t index : {0, 1}) refuseEachCommand([this, index](CK_SESSION_HANDLE h) { return store(h, index); });
        for (CK_MECHANISM_TYPE m : {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_VORT_GOST_KEY_PAIR_GEN})
            refuseEachCommand([this, m](CK_SESSION_HANDLE h) {
                CK_OBJECT_HANDLE pub = 0, priv = 0;
                return this->generate(h, m, pub, priv);
            });
        refuseEachCommand([this](CK_SESSION_HANDLE h) { return this->p11->C_DestroyObject(h, 1); });
    }

    // The reply to the first command that starts with prefix replaced by
    // length bytes and 90 00.
    void replyWith(const Bytes &prefix, size_t length) {
        auto done = std::make_shared<bool>(false);
        this->card->tweak = [prefix, length, done](const Bytes &c) -> std::optional<Bytes> {
            if (*done || !startsWith(c, prefix)) return std::nullopt;
            *done = true;
            return cat({Bytes(length, 0x5A), sw(0x9000)});
        };
    }
};

using ET72KWriteSafety = WriteSafety<et72k::ET72KTest, sim::EToken72KSim>;
using JCWriteSafety = WriteSafety<jacarta::JCTest, sim::JaCartaSim>;

// Certificate storage, key generation (RSA, GOST) and deletion.
TEST_F(ET72KWriteSafety, AFailingWriteLeavesEveryContainerAsItWas) { refuseEachCommandOfEveryWrite(); }

TEST_F(JCWriteSafety, AFailingWriteLeavesEveryContainerAsItWas) { refuseEachCommandOfEveryWrite(); }

TEST_F(ET72KWriteSafety, StoringHandsOutTheCertificatesHandle) {
    CK_SESSION_HANDLE h = fresh();
    CK_OBJECT_HANDLE out = 0;
    ASSERT_EQ(store(h, 1, &out), CKR_OK);
    EXPECT_EQ(out, 6u);  // the GOST container's new certificate record
    EXPECT_EQ(object(out).objClass, CKO_CERTIFICATE);
    EXPECT_EQ(Bytes(object(out).name, object(out).name + object(out).nameLen), card->containers()[1].name);
}

TEST_F(ET72KWriteSafety, PiecesOfAnotherLengthAreRefused) {
    using namespace et72k;
    struct Case {
        const char *what;
        Bytes command;
        size_t length;  // what the command must return
        const char *text;
    };
    const Case cases[] = {
        {"GOST signature, first half", {0x80, 0x14, 0x10}, 32, "EToken72K Sign GOST signature length error "},
        {"GOST signature, second half", {0x80, 0x11, 0x25}, 32, "EToken72K Sign GOST signature length error "},
        {"RSA signature piece", {0x80, 0x12, 0x48}, 32, "EToken72K Sign RSA signature piece length error "},
        {"RSA modulus piece", {0x80, 0x12, 0x47, 0x01}, 32, "EToken72K GetPublicKey RSA modulus piece length error "},
        {"GOST public key, first half", {0x80, 0x11, 0x21}, 32, "EToken72K GetPublicKey GOST public key length error "},
        {"GOST public key, second half", {0x80, 0x11, 0x24}, 32, "EToken72K GetPublicKey GOST public key length error "},
        {"certificate piece", {0x80, 0x12, 0x41, 0x00, 0x04}, 32, "EToken72K GetCertificate piece length error "},
    };
    for (const Case &c : cases) {
        for (int delta : {-1, 1}) {
            SCOPED_TRACE(testing::Message() << c.what << " " << delta);
            CK_SESSION_HANDLE h = fresh();
            const size_t length = c.length + size_t(delta);
            if (c.command[1] == 0x14 || c.command[2] == 0x25 || c.command[2] == 0x48) {
                const bool rsa = c.command[2] == 0x48;
                if (rsa) {
                    ASSERT_EQ(fGetPublicKeyET72K(&stVORTTokens, h, kRsaPub), 0u);
                }
                ASSERT_EQ(signInit(h, rsa ? CKM_RSA_PKCS : CKM_VORT_GOST_SIGN, rsa ? kRsaPriv : kGostPriv), CKR_OK);
                replyWith(c.command, length);
                Bytes sig(256);
                EXPECT_EQ(sign(h, {0x01, 0x02}, sig), CKR_FUNCTION_FAILED);
            } else if (c.command[2] == 0x41) {
                replyWith(c.command, length);
                EXPECT_EQ(fGetCertificateET72K(&stVORTTokens, h, kCert), 2u);
                EXPECT_EQ(attrs<VORT_CERT_ATTRS>(kCert).valueLen, 0u);
            } else {
                const CK_OBJECT_HANDLE key = c.command[2] == 0x47 ? kRsaPub : kGostPub;
                replyWith(c.command, length);
                EXPECT_EQ(fGetPublicKeyET72K(&stVORTTokens, h, key), 2u);
                EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(key).modulusBits + attrs<VORT_PUBKEY_ATTRS>(key).valueLen, 0u);
            }
            // A longer piece does not fit the capacity of 34 at all.
            if (delta < 0) {
                EXPECT_TRUE(loggedWith(c.text, length));
            }
        }
    }
}

}  // namespace
