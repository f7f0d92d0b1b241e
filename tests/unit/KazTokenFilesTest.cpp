// KAZTOKEN card files: the map file's parse, rewrite and reading, and the
// transparent-file writes, called on an open session.
#include <gtest/gtest.h>

#include <cstring>

#include "KazTokenFixture.h"

namespace {

using namespace kaztoken;

// Each test gets an open session that is not logged in. Tests whose rewrite or write must succeed
// on the card, or fail at a chosen command, call loginCard first; the others read, parse or expect
// nothing to be sent.
class KazTokenFiles : public KazTokenTest {
protected:
    // The base SetUp inserts the card, so it must run before open(). Both logs are emptied last,
    // so a test's command counts and text checks start from zero.
    void SetUp() override {
        KazTokenTest::SetUp();
        h = open();
        clearLog();
        debuglog::clear();
    }

    // The reply limit travels in the driver's global dwReplyLen, which has to be set before every
    // command. The default of 258 is 256 data bytes plus the two status bytes.
    CK_RV exchange(const Bytes &apdu, DWORD capacity = 258) {
        dwReplyLen = capacity;
        return VORTSCProcessAPDUEx(h, apdu.data(), DWORD(apdu.size()));
    }
    // Selects the map file with its template and takes its size from it.
    void selectMap() {
        // T=0 sends the command without the trailing Le byte. The reply stays in the driver's
        // global buffer, where TLVParser picks it up, so no other command may come between the two
        // calls. A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_EQ(exchange(cat({kSelectMapPath, t0() ? Bytes{} : Bytes{0x00}})), 0u);
        ASSERT_EQ(TLVParser(), 0u);
        clearLog();
    }
    std::vector<Bytes> readCommands() const {
        std::vector<Bytes> out;
        for (auto &c : commands())
            if (c[1] == 0xB0) out.push_back(c);
        return out;
    }
    // Mode 0 appends the entry to the given image and mode 1 removes it. The image comes from the
    // caller and need not match what the card holds at that moment.
    CK_RV update(int mode, const Bytes &map, const Bytes &entry) {
        return updateMapFile(h, mode, map.data(), (unsigned long)map.size(), entry.data(),
                             (unsigned long)entry.size());
    }
    void loginCard() {
        ASSERT_EQ(login(h), CKR_OK);
        clearLog();
    }

    CK_SESSION_HANDLE h = 0;
};

TEST_F(KazTokenFiles, TlvParserTakesTheSizeFromTheTemplate) {
    ASSERT_EQ(exchange(selectFile(kPriv, 1, true)), 0u);
    EXPECT_EQ(TLVParser(), 0u);
    // The two globals are the high and low byte of the file size: 0x02 and 0x88 make 0x0288, or
    // 648 bytes.
    EXPECT_EQ(hiByte, 0x02);
    EXPECT_EQ(loByte, 0x88);

    // Not a template, or one too short to hold the size: nothing is taken.
    for (const Bytes &reply : {Bytes{0x6F, 0x10, 0x80, 0x02, 0x01, 0x02, 0x90, 0x00}, Bytes{0x62, 0x03, 0x80, 0x90, 0x00}}) {
        std::copy(reply.begin(), reply.end(), pbyOutput);
        // The length includes the two status bytes. The first reply fails on its tag, 0x6F instead
        // of 0x62; the second ends right after the size tag 0x80. Both must also wipe the size
        // left by the successful parse above.
        dwReplyLen = DWORD(reply.size());
        debuglog::clear();
        EXPECT_EQ(TLVParser(), 2u);
        EXPECT_EQ(hiByte, 0);
        EXPECT_EQ(loByte, 0);
        EXPECT_TRUE(debuglog::contains("KAZTOKEN Parse TLV error "));
    }
}

TEST_F(KazTokenFiles, MapParserListsEntriesAndStaysInsideItsLimits) {
    struct Case {
        const char *what;
        Bytes image;
        unsigned long count, lastId;
        CK_RV result;
    };
    Bytes fifty1 = mapImage({});
    // Each entry takes three bytes: ID, one letter and the closing zero. The parser keeps 50
    // entries, so the 51st yields result 4 while lastID stays at 50.
    for (unsigned i = 1; i <= 51; ++i) fifty1 = cat({fifty1, {uint8_t(i)}, text("L"), {0}});
    const std::string long40(40, 'x');
    // The 40-byte limit counts the ID and the label but not the closing zero, so 39 letters still
    // fit. An overlong or empty entry is skipped and parsing goes on behind it, which is why
    // lastId is 3 and 2 in those cases although the result is 4. An image of no bytes is accepted,
    // but a partial header is not.
    const Case cases[] = {
        {"header only", mapImage({}), 0, 0, 0},
        {"nothing", {}, 0, 0, 0},
        {"two entries", mapImage({{1, "one"}, {7, "seven"}}), 2, 7, 0},
        {"51 entries", fifty1, 50, 50, 4},
        {"entry of 41 bytes", mapImage({{1, "a"}, {2, long40}, {3, "c"}}), 2, 3, 4},
        {"entry of 40 bytes", mapImage({{1, std::string(39, 'y')}}), 1, 1, 0},
        {"last entry cut", cat({mapImage({{1, "a"}}), {2, 'b'}}), 1, 1, 4},
        {"empty entry", cat({mapImage({{1, "a"}}), {0, 2, 'b', 0}}), 2, 2, 4},
        {"header cut short", {0x01, 0x00}, 0, 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The image lies at the end of its own allocation: nothing past it is read.
        std::vector<uint8_t> exact(c.image);
        EXPECT_EQ(mapFileParser(exact.data(), (unsigned long)exact.size()), c.result);
        EXPECT_EQ(tmpObjCount, c.count);
        EXPECT_EQ(lastID, c.lastId);
    }
    // The length is the header's 4 bytes, then 1 + 3 + 1 for "one" and 1 + 5 + 1 for "seven". A
    // stored label begins with its ID and drops the closing zero, hence 6 bytes for the second
    // entry.
    mapFileParser(mapImage({{1, "one"}, {7, "seven"}}).data(), 4 + 5 + 7);
    EXPECT_EQ(tmpLabelLen[1], 6u);
    EXPECT_EQ(Bytes(tmpLabel[1], tmpLabel[1] + 6), cat({{7}, text("seven")}));
}

TEST_F(KazTokenFiles, ReadBinaryReadsWholeBlocksAndTheRest) {
    struct Case {
        size_t size;
        size_t commands;
        CK_RV result;
        const char *text;
    };
    // 300 bytes take one whole block and a rest of 44. In both oversize cases the ninth read is
    // still sent, and the refusal follows its reply: 2049 fails on the one-byte rest, 2304 on a
    // ninth whole block.
    const Case cases[] = {
        {1024, 4, 0, nullptr},
        {2048, 8, 0, nullptr},
        {300, 2, 0, nullptr},
        {4, 1, 0, nullptr},
        {2049, 9, 3, "KAZTOKEN readBinary 2 buffer too small error"},
        {2304, 9, 3, "KAZTOKEN readBinary APDU buffer too small error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        Bytes image(c.size);
        // The pattern repeats every 256 bytes, so the order of whole blocks shows in the P1 values
        // checked below rather than in the data.
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
        card->setMapFile(image);
        selectMap();
        debuglog::clear();
        // len carries the buffer size in and the number of bytes read out, so it is set anew for
        // each case.
        unsigned long len = MAPFILE_SIZE;
        std::memset(mapFile, 0, sizeof mapFile);
        EXPECT_EQ(readBinary(h, mapFile, &len), c.result);
        const auto reads = readCommands();
        EXPECT_EQ(reads.size(), c.commands);
        if (c.text) {
            EXPECT_TRUE(debuglog::contains(c.text));
            continue;
        }
        EXPECT_EQ(len, c.size);
        EXPECT_EQ(Bytes(mapFile, mapFile + len), image);
        for (size_t i = 0; i < reads.size(); ++i) {
            // P1 is the block number, the high byte of the offset. Le 0 asks for 256 bytes; for a
            // size of 300, command 1 is the rest and asks for 44.
            const bool rest = i == c.size / 256;
            EXPECT_EQ(reads[i], (Bytes{0x00, 0xB0, uint8_t(i), 0x00, uint8_t(rest ? c.size % 256 : 0)}));
        }
        for (auto &s : sent()) EXPECT_EQ(s.capacity, s.command[4] ? s.command[4] + 2u : 258u);
    }
}

TEST_F(KazTokenFiles, ReadBinaryRefusesBlocksOfAnotherLength) {
    card->setMapFile(Bytes(300, 1));
    // A full block and the rest of 44 bytes, each one byte short and one long.
    struct Case {
        unsigned command;
        unsigned length;
        bool fits;  // a longer reply does not even fit the capacity the read allows
    };
    for (auto [n, length, fits] : {Case{1, 255, true}, Case{1, 257, false}, Case{2, 43, true}, Case{2, 45, false}}) {
        SCOPED_TRACE(length);
        selectMap();
        debuglog::clear();
        unsigned count = 0;
        card->tweak = [&, n = n, length = length](const Bytes &c) -> std::optional<Bytes> {
            if (c[1] != 0xB0 || ++count != n) return std::nullopt;
            return cat({Bytes(length, 0xAA), sw(0x9000)});
        };
        unsigned long len = MAPFILE_SIZE;
        EXPECT_EQ(readBinary(h, mapFile, &len), 2u);
        if (fits) {
            EXPECT_TRUE(loggedWith("KAZTOKEN readBinary APDU reply length error ", length));
        }
        EXPECT_EQ(readCommands().size(), n);
    }
}

TEST_F(KazTokenFiles, ReadBinaryFailuresAreCardErrors) {
    card->setMapFile(Bytes(300, 1));
    for (auto [n, text] : {std::pair{1u, "KAZTOKEN readBinary APDU read file error "},
                           std::pair{2u, "KAZTOKEN readBinary APDU select map file error "}}) {
        selectMap();
        debuglog::clear();
        // Armed after selectMap, so that n counts reads only: 1 is the whole block, 2 the
        // remaining 44 bytes.
        failCommand(n, 0x6B00);
        unsigned long len = MAPFILE_SIZE;
        EXPECT_EQ(readBinary(h, mapFile, &len), 2u);
        EXPECT_TRUE(debuglog::contains(text));
        EXPECT_EQ(readCommands().size(), n);
    }
}

TEST_F(KazTokenFiles, AppendingAnEntryRecreatesTheMapFile) {
    card->removeFile({0x1000, 0x1010, 0x1010});  // the map directory stays, its file is gone
    loginCard();
    const Bytes entry = cat({{3}, text(hexLabel(3)), {0}});
    ASSERT_EQ(entry.size(), 34u);
    EXPECT_EQ(update(0, mapImage({}), entry), 0u);
    const Bytes image = cat({mapImage({}), entry});
    // The file is replaced, not extended: its new size, 4 + 34 = 38, is fixed when it is created,
    // and the whole image is written from offset 0.
    EXPECT_EQ(sent(), (std::vector<Sent>{{kSelectMapDir, 4},
                                         {kDeleteMap, 4},  // answered 6A 82, and the rewrite goes on
                                         {createEf(0x10, 0x10, 38), 4},
                                         {cat({{0x00, 0xD6, 0x00, 0x00, 38}, image}), 2}}));
    EXPECT_EQ(fakepcsc::apduLog()[1].response, sw(0x6A82));
    EXPECT_EQ(card->mapFile(), image);
}

TEST_F(KazTokenFiles, RemovingAnEntryCutsExactlyThatEntry) {
    loginCard();
    struct Case {
        const char *what;
        std::vector<std::pair<uint8_t, std::string>> before;
        std::pair<uint8_t, std::string> removed;
        std::vector<std::pair<uint8_t, std::string>> after;
    };
    // A match must start where an entry starts and cover all of it. The ID '1' followed by "abc"
    // also occurs inside "x1abc", and ID 1 with "ab" begins the entry "abcd".
    const Case cases[] = {
        {"the last", {{1, "a"}, {2, "bb"}}, {2, "bb"}, {{1, "a"}}},
        {"the first", {{1, "a"}, {2, "bb"}}, {1, "a"}, {{2, "bb"}}},
        {"the only one", {{1, "a"}}, {1, "a"}, {}},  // the file is re-created with size 4
        // Its bytes also stand inside the first entry's label.
        {"one whose bytes another label holds", {{5, "x1abc"}, {'1', "abc"}}, {'1', "abc"}, {{5, "x1abc"}}},
        // A prefix of another entry is no match.
        {"a prefix", {{1, "abcd"}, {1, "ab"}}, {1, "ab"}, {{1, "abcd"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The entry to remove is passed without its closing zero, unlike one to append; the zero
        // is cut from the image along with it.
        const Bytes entry = cat({{c.removed.first}, text(c.removed.second)});
        EXPECT_EQ(update(1, mapImage(c.before), entry), 0u);
        EXPECT_EQ(card->mapFile(), mapImage(c.after));
    }
}

TEST_F(KazTokenFiles, RemovingAnEntryNotInTheMapSendsNothing) {
    EXPECT_EQ(update(1, mapImage({{1, "a"}}), cat({{2}, text("a")})), 1u);
    EXPECT_EQ(update(1, mapImage({{1, "ab"}}), cat({{1}, text("a")})), 1u);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN updateMapFile Label not found in map file "));
    EXPECT_EQ(traffic(), 0u);
}

TEST_F(KazTokenFiles, ANewImageBeyond2048BytesIsRefusedUnsent) {
    Bytes full = mapImage({});
    // 2015 bytes plus an entry of 34 make 2049, one too many. The 2014 bytes set further down give
    // exactly 2048, which is accepted.
    full.resize(2048 - 33, 'x');
    EXPECT_EQ(update(0, full, Bytes(34, 'e')), 3u);
    EXPECT_EQ(update(0, Bytes(2049, 1), Bytes(1, 'e')), 3u);
    EXPECT_EQ(traffic(), 0u);
    full.resize(2048 - 34);
    // Login comes after the traffic check because it sends commands of its own.
    loginCard();
    EXPECT_EQ(update(0, full, cat({{9}, Bytes(32, 'e'), {0}})), 0u);
    EXPECT_EQ(card->mapFile()->size(), 2048u);
}

TEST_F(KazTokenFiles, MapRewriteFailuresPutThePreviousMapBack) {
    loginCard();
    const Bytes before = mapImage({{1, "a"}});
    const Refusal cases[] = {
        // Before the old map is gone: nothing more is sent.
        {1, 0x6A82, 2, "KAZTOKEN updateMapFile 1 APDU read file error "},
        {2, 0x6982, 2, "KAZTOKEN updateMapFile 2 APDU read file error "},
        // After it: SELECT, DELETE FILE, CREATE FILE and the old image again.
        {3, 0x6A84, 2, "KAZTOKEN updateMapFile 3 APDU read file error "},
        {4, 0x6581, 6, "KAZTOKEN updateMapFile write binary error "},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.command);
        card->setMapFile(before);
        clearLog();
        debuglog::clear();
        failCommand(c.command, c.status);
        EXPECT_EQ(update(0, before, cat({{2}, text("b"), {0}})), c.result);
        EXPECT_TRUE(loggedWith(c.text, c.status == 0x6581 ? 10 : c.status));
        EXPECT_EQ(card->mapFile(), before);
        if (c.command <= 2) {
            EXPECT_EQ(traffic(), c.command);
        } else {
            const auto s = sent();
            ASSERT_EQ(s.size(), c.command + 4);
            EXPECT_EQ(slice(s, c.command, 4),
                      (Trace{{kSelectMapDir, 4},
                             {kDeleteMap, 4},
                             {createEf(0x10, 0x10, before.size()), 4},
                             {cat({{0x00, 0xD6, 0x00, 0x00, uint8_t(before.size())}, before}), 2}}));
        }
    }
    // A map that was not there before is not there after.
    card->removeFile({0x1000, 0x1010, 0x1010});
    failCommand(4, 0x6581);
    EXPECT_EQ(update(0, mapImage({}), cat({{2}, text("b"), {0}})), 6u);
    EXPECT_EQ(card->mapFile(), std::nullopt);
}

TEST_F(KazTokenFiles, AMapThatCannotBePutBackSaysSoAndNamesBothFailures) {
    loginCard();
    const Bytes before = card->mapFile().value();
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        if (startsWith(c, {0x00, 0xE0})) return sw(0x6A84);
        return std::nullopt;
    };
    EXPECT_EQ(update(0, before, cat({{3}, text("c"), {0}})), 7u);
    EXPECT_TRUE(loggedWith("KAZTOKEN updateMapFile 3 APDU read file error ", 0x6A84));
    EXPECT_TRUE(loggedWith("KAZTOKEN updateMapFile map file not restored ", 0x6A84));
    EXPECT_EQ(traffic(), 6u);  // one attempt
}

TEST_F(KazTokenFiles, WriteBinaryGoesOutIn255BytePieces) {
    loginCard();
    card->setCertificateBody(9, Bytes(2048));
    struct Case {
        size_t length;
        std::vector<std::pair<uint16_t, uint8_t>> pieces;  // offset, Lc
    };
    // 2048 bytes are eight pieces of 255 and one of 8, which starts at 2040, or 0x07F8. Empty data
    // sends no command.
    const Case cases[] = {
        {0, {}},
        {255, {{0x0000, 0xFF}}},
        {256, {{0x0000, 0xFF}, {0x00FF, 0x01}}},
        {2048, {{0, 0xFF}, {255, 0xFF}, {510, 0xFF}, {765, 0xFF}, {1020, 0xFF}, {1275, 0xFF}, {1530, 0xFF},
                {1785, 0xFF}, {0x07F8, 0x08}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        // The write names no file and goes to the selected one, so the certificate is selected
        // again for each case.
        ASSERT_EQ(exchange(selectFile(kCert, 9, false), 4), 0u);
        clearLog();
        Bytes data(c.length);
        // A period of 251 shifts the pattern from one 255-byte piece to the next, so swapped or
        // repeated pieces would show.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i % 251);
        EXPECT_EQ(VORT_WriteBinaryKT(h, data.data(), 0, (unsigned long)data.size()), 0u);
        const auto s = sent();
        ASSERT_EQ(s.size(), c.pieces.size());
        size_t at = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            const auto [offset, lc] = c.pieces[i];
            EXPECT_EQ(s[i].command, cat({{0x00, 0xD6, uint8_t(offset >> 8), uint8_t(offset), lc},
                                         Bytes(data.begin() + long(at), data.begin() + long(at + lc))}));
            EXPECT_EQ(s[i].capacity, 2u);
            at += lc;
        }
        // The file keeps its 2048 bytes, so only the part just written is compared.
        EXPECT_EQ(Bytes(card->containerFile(kCert, 9)->data.begin(), card->containerFile(kCert, 9)->data.begin() + long(c.length)), data);
    }
    // The first failing piece ends the write; the pieces before it stay written.
    clearLog();
    // 600 bytes would need pieces of 255, 255 and 90; the third is never sent. Byte 254 is the
    // last of the first piece and held 3 after the 2048-byte case, so 0x5A there proves the new
    // write.
    failCommand(2, 0x6581);
    const Bytes data(600, 0x5A);
    EXPECT_EQ(VORT_WriteBinaryKT(h, data.data(), 0, 600), 10u);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN WriteBinary error "));
    EXPECT_EQ(traffic(), 2u);
    EXPECT_EQ(card->containerFile(kCert, 9)->data[254], 0x5A);
    // Offsets beyond the 15 bits of P1 P2 are refused unsent.
    clearLog();
    // Offset 32767 itself fits into 15 bits, but the second byte would lie at 32768. The call is
    // refused as a whole, without writing the first byte.
    EXPECT_EQ(VORT_WriteBinaryKT(h, data.data(), 32767, 2), 10u);
    EXPECT_EQ(traffic(), 0u);
}

}  // namespace
