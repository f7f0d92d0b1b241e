/*
 * Checks the gzip and ungzip wrappers around zlib by their result code, the length they hand back
 * and the text they log. The length argument works both ways: it holds the capacity of the
 * destination on entry and the number of bytes written on return. compressed() supplies valid gzip
 * data, which the tests then unpack, cut short or squeeze into too little room. Results that
 * ordinary input does not produce are forced through zlibfault, once in the initialisation of zlib
 * and once in the run.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "CertReference.h"
#include "ZlibFault.h"
#include "certutil/Gzip.h"
#include "pkcs11/VORT_PKCS11.h"
#include "support/DebugLog.h"

namespace {

class GzipTest : public ::testing::Test {
protected:
    // The log outlives a single test, and lines left by an earlier one would upset the checks on
    // line counts and on an empty log.
    void SetUp() override { debuglog::clear(); }

    // The fixed seed yields the same bytes on every run. Such bytes hardly compress, which
    // RandomBytesFillTheDestination relies on.
    static Bytes random(size_t n) {
        std::mt19937 gen(42);
        Bytes b(n);
        for (auto &x : b) x = static_cast<uint8_t>(gen());
        return b;
    }
    static Bytes compressed(const Bytes &in) {
        Bytes out(4096);
        int32_t len = static_cast<int32_t>(out.size());
        // Z_STREAM_END means that the whole input went into a finished member. Input whose
        // compressed form exceeds 4096 bytes would fail here.
        EXPECT_EQ(gzip(in.data(), static_cast<int32_t>(in.size()), out.data(), &len), Z_STREAM_END);
        out.resize(static_cast<size_t>(len));
        return out;
    }
};

TEST_F(GzipTest, CertificateRoundTrip) {
    const Bytes der = readCert("long_issuer");
    ASSERT_GE(der.size(), 1200u);
    const Bytes gz = compressed(der);
    EXPECT_LT(gz.size(), 2048u);
    EXPECT_EQ(gz.at(0), 0x1F);  // a gzip member
    EXPECT_EQ(gz.at(1), 0x8B);

    Bytes out(4096);
    int32_t len = 4096;
    EXPECT_EQ(ungzip(gz.data(), static_cast<int32_t>(gz.size()), out.data(), &len), Z_STREAM_END);
    out.resize(static_cast<size_t>(len));
    EXPECT_EQ(out, der);
    // Z_STREAM_END is the normal end of a run and must not be logged as an error.
    EXPECT_TRUE(debuglog::lines().empty());
}

TEST_F(GzipTest, UngzipFailures) {
    const Bytes der = readCert("six_attrs");
    const Bytes gz = compressed(der);
    Bytes zlibWrapped(4096);
    uLongf zlen = zlibWrapped.size();
    // compress2 writes the zlib format, which has the same deflate data inside but another header,
    // so ungzip has to reject it just like uncompressed DER.
    ASSERT_EQ(compress2(zlibWrapped.data(), &zlen, der.data(), der.size(), 6), Z_OK);
    zlibWrapped.resize(zlen);

    struct Case {
        const char *name;
        Bytes input;
        int32_t capacity;
        int result;
        const char *text;
    };
    // The last two cases share a result although only the first lacks room for output. zlib
    // reports Z_BUF_ERROR whenever it can make no progress, and that includes running out of input
    // in a member cut after 200 bytes.
    const Case cases[] = {
        {"plain DER", der, 4096, Z_DATA_ERROR, "Z_DATA_ERROR The deflate data was invalid or incomplete."},
        {"zlib wrapper", zlibWrapped, 4096, Z_DATA_ERROR, "Z_DATA_ERROR The deflate data was invalid or incomplete."},
        {"content above capacity", gz, 100, Z_BUF_ERROR, "Z_BUF_ERROR Ran out of output buffer for writing compressed bytes."},
        {"member cut short", Bytes(gz.begin(), gz.begin() + 200), 4096, Z_BUF_ERROR, "Z_BUF_ERROR Ran out of output buffer for writing compressed bytes."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        debuglog::clear();
        Bytes out(static_cast<size_t>(c.capacity));
        int32_t len = c.capacity;
        EXPECT_EQ(ungzip(c.input.data(), static_cast<int32_t>(c.input.size()), out.data(), &len), c.result);
        EXPECT_LE(len, c.capacity);
        EXPECT_TRUE(debuglog::contains(c.text));
    }
}

TEST_F(GzipTest, RandomBytesFillTheDestination) {
    const Bytes in = random(4096);
    Bytes out(4096);
    int32_t len = 4096;
    // Incompressible input plus the gzip header and trailer cannot fit in 4096 bytes, so the run
    // stops with a full destination and an unfinished member. Z_OK is thus not success for a
    // caller; only Z_STREAM_END is. As Z_OK has no text of its own, it is logged as unknown with
    // its number, 0.
    EXPECT_EQ(gzip(in.data(), 4096, out.data(), &len), Z_OK);
    EXPECT_EQ(len, 4096);
    ASSERT_EQ(debuglog::lines().size(), 1u);
    EXPECT_EQ(debuglog::lines()[0].text, "Unknown error code: ");
    EXPECT_EQ(debuglog::lines()[0].number, 0u);
}

TEST_F(GzipTest, BadArgumentsNeverReachZlib) {
    const Bytes in = random(16);
    Bytes out(64);
    int32_t len = 64;
    EXPECT_EQ(gzip(in.data(), -1, out.data(), &len), Z_STREAM_ERROR);
    EXPECT_EQ(ungzip(nullptr, 16, out.data(), &len), Z_STREAM_ERROR);
    // Refused arguments leave the length alone, so it still holds the capacity and not a count of
    // bytes.
    EXPECT_EQ(len, 64);
    len = -5;
    EXPECT_EQ(gzip(in.data(), 16, out.data(), &len), Z_STREAM_ERROR);
    EXPECT_EQ(gzip(in.data(), 16, out.data(), nullptr), Z_STREAM_ERROR);
    EXPECT_TRUE(debuglog::contains("Z_STREAM_ERROR Invalid parameter passed in to function."));
}

// Every zlib result has its text, after the initialisation and after the run.
TEST_F(GzipTest, LogTextOfEveryResult) {
    if (!zlibfault::available()) GTEST_SKIP() << "zlib cannot be made to fail here";
    struct Case {
        int code;
        const char *init;  // null: "GZip Unknown error code: " with the code
        const char *run;   // null: "Unknown error code: " with the code
    };
    // The same code can have a different text at each stage, as Z_MEM_ERROR does, or a text only
    // for the run, as Z_BUF_ERROR does. Seven codes, two stages and two directions make 28 failing
    // calls.
    const Case cases[] = {
        {Z_VERSION_ERROR,
         "Z_VERSION_ERROR The version of zlib.h and the version of the library linked do not match.",
         "Z_VERSION_ERROR The version of zlib.h and the version of the library linked do not match."},
        {Z_BUF_ERROR, nullptr, "Z_BUF_ERROR Ran out of output buffer for writing compressed bytes."},
        {Z_MEM_ERROR, "Z_MEM_ERROR Insufficient memory.",
         "Z_MEM_ERROR Memory could not be allocated for processing."},
        {Z_DATA_ERROR, nullptr, "Z_DATA_ERROR The deflate data was invalid or incomplete."},
        {Z_STREAM_ERROR, "Z_STREAM_ERROR Invalid parameter passed in to function.",
         "Z_STREAM_ERROR The stream state was inconsistent (e.g., next_in or next_out was NULL)."},
        {Z_ERRNO, nullptr, "Z_ERRNO Error occured while reading file."},
        {Z_NEED_DICT, nullptr, nullptr},
    };
    const Bytes in = random(100);
    // Made before the first fault is set, because compressed() needs a working zlib.
    const Bytes gz = compressed(in);
    for (bool compress : {true, false}) {
        auto call = [&](int32_t &len) {
            Bytes out(4096);
            return compress ? gzip(in.data(), 100, out.data(), &len)
                            : ungzip(gz.data(), static_cast<int32_t>(gz.size()), out.data(), &len);
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.code) + (compress ? " gzip" : " ungzip"));
            debuglog::clear();
            zlibfault::failInit(c.code);
            int32_t len = 4096;
            EXPECT_EQ(call(len), c.code);
            EXPECT_EQ(len, 4096);  // not written when the initialisation failed
            ASSERT_EQ(debuglog::lines().size(), 1u);
            EXPECT_EQ(debuglog::lines()[0].text, c.init ? c.init : "GZip Unknown error code: ");
            if (!c.init) {
                // Most of these codes are negative, and the log holds an unsigned number. Going
                // through CK_ULONG first wraps at that type's width: Z_BUF_ERROR, -5, becomes
                // 4294967291 if CK_ULONG has 32 bits.
                EXPECT_EQ(debuglog::lines()[0].number, static_cast<unsigned long>(static_cast<CK_ULONG>(c.code)));
            }

            debuglog::clear();
            zlibfault::failRun(c.code);
            len = 4096;
            EXPECT_EQ(call(len), c.code);
            // Once the run has started the length is written even on failure, here as 0 because
            // nothing was produced.
            EXPECT_EQ(len, 0);
            ASSERT_EQ(debuglog::lines().size(), 1u);
            EXPECT_EQ(debuglog::lines()[0].text, c.run ? c.run : "Unknown error code: ");
        }
    }
}

}  // namespace
