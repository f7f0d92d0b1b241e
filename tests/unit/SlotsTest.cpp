/*
 * Runs the module's slot calls against simulated PC/SC readers and compares the slots, flags and
 * fixed-size texts they give, along with the logged lines. Slots belong to token families, not to
 * readers: identity card 0, KAZTOKEN 1, JaCarta 2, eToken 72K 3. A test adds readers and cards,
 * asks for the slot list, which is the step that refreshes the slots, and then reads single slots
 * or the module's globals. The simulated service, the debug log and the module's slot table are
 * shared state, so a loop over cases resets what its next case depends on.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/Card.h"
#include "unit/SlotFixture.h"

namespace {

using fakepcsc::Call;

// The zero byte is joined on as a char because a zero inside the literal would end the string
// there. The result is 3 + 1 + 8 = 12 bytes long.
const std::string kztoken2Text = std::string("\x3B\x98\x96") + '\0' + "KAZTOKEN";

// One stored ATR with the slot, token type and log text it must lead to. Families may have several
// rows: both KAZTOKEN ATRs lead to slot 1.
struct FamilyAtr {
    const char *family;
    sim::Bytes atr;
    CK_SLOT_ID slot;
    uint8_t tokenType;
    const char *logText;
};

// Built on first use: the stored ATRs of the simulators are globals of
// another unit.
const std::vector<FamilyAtr> &familyAtrs() {
    static const std::vector<FamilyAtr> atrs = {
        {"identity card", sim::atrs::IDC, 0, TOKEN_TYPE_IDC, "KZIDCard"},
        {"new identity card", sim::atrs::NewIDC, 0, TOKEN_TYPE_IDC, "KZIDCard"},
        {"JaCarta", sim::atrs::JaCarta, 2, TOKEN_TYPE_JC, "JaCarta"},
        {"KAZTOKEN", sim::atrs::KAZTOKEN, 1, TOKEN_TYPE_KT, "KAZTOKEN"},
        {"second KAZTOKEN", sim::Bytes(kztoken2Text.begin(), kztoken2Text.end()), 1, TOKEN_TYPE_KT, "KAZTOKEN"},
        {"eToken 72K", sim::atrs::ET72K, 3, TOKEN_TYPE_ET72K, "EToken 72K"},
    };
    return atrs;
}

TEST_F(SlotsTest, NoReaderGivesFourEmptyFamilySlots) {
    // CK_FALSE lists the family slots whether or not a reader exists, while CK_TRUE lists only
    // slots that hold a token.
    EXPECT_EQ(slotList(CK_FALSE), (std::vector<CK_SLOT_ID>{0, 1, 2, 3}));
    EXPECT_EQ(slotList(CK_TRUE), std::vector<CK_SLOT_ID>{});
    // Indexed by slot ID. An empty slot has no reader name to show, so it answers with these
    // family texts.
    const struct {
        const char *description, *manufacturer;
    } empty[] = {{"Kz ID Card", "Kz"}, {"KAZTOKEN", "KAZTOKEN"}, {"JaCarta", "JaCarta"}, {"eToken 72k", "eToken"}};
    for (CK_SLOT_ID id = 0; id < 4; ++id) {
        CK_SLOT_INFO info = slotInfo(id);
        // PKCS#11 text fields are filled up with blanks and have no terminator: "Kz ID Card" has
        // 10 characters, so 54 blanks follow it.
        EXPECT_EQ(text(info.slotDescription), padded(empty[id].description, 64)) << id;
        EXPECT_EQ(text(info.manufacturerID), padded(empty[id].manufacturer, 32)) << id;
        // The whole flag word is compared, so a stray CKF_TOKEN_PRESENT fails here.
        EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT) << id;
        EXPECT_EQ(info.hardwareVersion.major, 1);
        EXPECT_EQ(info.hardwareVersion.minor, 0);
        EXPECT_EQ(info.firmwareVersion.major, 1);
        EXPECT_EQ(info.firmwareVersion.minor, 0);
    }
}

TEST_F(SlotsTest, EachStoredAtrFillsTheSlotOfItsFamily) {
    for (const auto &f : familyAtrs()) {
        SCOPED_TRACE(f.family);
        // Without the reset the previous row's reader would stay and its slot would be listed too;
        // without clearing the log, the first KAZTOKEN row's text would satisfy the check of the
        // second.
        fakepcsc::reset();
        debuglog::clear();
        fakepcsc::addReader("Some Reader 7", card(f.atr));
        EXPECT_EQ(slotList(CK_TRUE), std::vector<CK_SLOT_ID>{f.slot});
        // PC/SC counts this timeout in milliseconds, so a slot query waits a tenth of a second at
        // most for a card event.
        EXPECT_EQ(fakepcsc::lastStatusTimeout(), 100u);
        EXPECT_TRUE(debuglog::contains(f.logText));
        EXPECT_EQ(VORT_SlotTokenType(f.slot), f.tokenType);
        CK_SLOT_INFO info = slotInfo(f.slot);
        EXPECT_EQ(text(info.slotDescription), padded("Some Reader 7", 64));
        // The manufacturer is the reader name up to its first blank: "Some Reader 7" gives "Some"
        // and 28 blanks.
        EXPECT_EQ(text(info.manufacturerID), padded("Some", 32));
        EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
        // The slot entry keeps the reader's ATR and event state; only the first cbAtr bytes of the
        // buffer are the ATR.
        const VORT_READERSTATE &slot = VORTCardReaders[f.slot];
        EXPECT_EQ(sim::Bytes(slot.rgbAtr, slot.rgbAtr + slot.cbAtr), f.atr);
        EXPECT_TRUE(slot.dwEventState & SCARD_STATE_PRESENT);
    }
}

TEST_F(SlotsTest, AtrMustMatchWhole) {
    for (const auto &f : familyAtrs()) {
        SCOPED_TRACE(f.family);
        // Three near misses for different faulty compares: the longer ATR would pass a compare
        // over the stored length, the shorter one a compare over the card's length, and the one
        // with its last bit flipped a compare that stops early.
        sim::Bytes longer = f.atr, shorter = f.atr, changed = f.atr;
        longer.push_back(0x00);
        shorter.pop_back();
        changed.back() ^= 0x01;
        for (const auto &atr : {longer, shorter, changed}) {
            fakepcsc::reset();
            debuglog::clear();
            fakepcsc::addReader("Reader", card(atr));
            EXPECT_EQ(slotList(CK_TRUE), std::vector<CK_SLOT_ID>{});
            EXPECT_TRUE(debuglog::contains("Unknown Token"));
        }
    }
}

TEST_F(SlotsTest, ReaderListedLastWinsAFamily) {
    // The two cards have different ATRs of one family, so both readers compete for slot 1 and the
    // later one replaces the earlier. The order of these two calls decides the result.
    fakepcsc::addReader("First Reader", card(sim::atrs::KAZTOKEN));
    fakepcsc::addReader("Second Reader", card(sim::atrs::KAZTOKEN2));
    EXPECT_EQ(slotList(CK_TRUE), std::vector<CK_SLOT_ID>{1});
    EXPECT_EQ(text(slotInfo(1).slotDescription), padded("Second Reader", 64));
}

TEST_F(SlotsTest, AtMostFiveReadersAreExamined) {
    const char *warning = "UpdateSlotsStates Warning: too many readers. Count = ";
    // The warning starts at five readers, although the fifth is still examined: with 5 readers the
    // card fills its slot and the warning appears, with 6 the card is beyond the limit and no slot
    // is filled.
    const struct {
        size_t readers;
        bool warned, filled;  // eToken 72K in the last reader
    } cases[] = {{4, false, true}, {5, true, true}, {6, true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.readers);
        fakepcsc::reset();
        debuglog::clear();
        // Adds one reader fewer than the case asks for, all without a card, so that the token sits
        // in the last one. With 4 readers these are "Reader 0" to "Reader 2".
        for (size_t i = 0; i + 1 < c.readers; ++i) fakepcsc::addReader("Reader " + std::to_string(i));
        fakepcsc::addReader("Last Reader", card(sim::atrs::ET72K));
        EXPECT_EQ(slotList(CK_TRUE).size(), c.filled ? 1u : 0u);
        // The module's count stops at the limit: 6 readers leave it at 5.
        EXPECT_EQ(rgReaderCount, std::min<size_t>(c.readers, 5));
        bool warned = false;
        // The number logged with the warning is the capped count, so it is 5 for the case with 6
        // readers as well.
        for (const auto &l : debuglog::lines())
            if (l.text == warning) warned = l.flag == 1 && l.number == 5;
        EXPECT_EQ(warned, c.warned);
    }
}

TEST_F(SlotsTest, EmptyReaderAndUnknownCardFillNoSlot) {
    fakepcsc::addReader("Empty Reader");
    // A two-byte ATR that equals no stored one: the reader has a card, but no family claims it.
    fakepcsc::addReader("Other Card", card({0x3B, 0x00}));
    EXPECT_EQ(slotList(CK_TRUE), std::vector<CK_SLOT_ID>{});
    EXPECT_EQ(slotList(CK_FALSE).size(), 4u);
    EXPECT_TRUE(debuglog::contains("UpdateSlotsStates Slot is empty"));
    for (CK_SLOT_ID id = 0; id < 4; ++id) EXPECT_EQ(slotInfo(id).flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
}

TEST_F(SlotsTest, SlotsChangeOnlyWithTheNextQuery) {
    size_t reader = fakepcsc::addReader("Reader");
    EXPECT_EQ(slotList(CK_TRUE).size(), 0u);
    fakepcsc::insertCard(reader, card(sim::atrs::JaCarta));
    // C_GetSlotInfo reports what the last slot list query found and does not look at the reader,
    // so the inserted card is not visible yet.
    EXPECT_EQ(slotInfo(2).flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_EQ(slotList(CK_TRUE), std::vector<CK_SLOT_ID>{2});
    fakepcsc::removeCard(reader);
    // The same holds for removal: the flag stays until the next query.
    EXPECT_EQ(slotInfo(2).flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
    EXPECT_EQ(slotList(CK_TRUE).size(), 0u);
    // Once the query has seen the card go, the reader's name is gone from the slot and the family
    // text is back.
    EXPECT_EQ(text(slotInfo(2).slotDescription), padded("JaCarta", 64));
}

// A token record lasts while one card stays in its reader: a query ends it
// only when that reader's card changed, or when the service went away.
TEST_F(SlotsTest, AQueryEndsATokenOnlyWhenItsCardChanged) {
    const size_t jc = fakepcsc::addReader("JC Reader", card(sim::atrs::JaCarta));
    fakepcsc::addReader("ET Reader", card(sim::atrs::ET72K));
    // The generation number stands for the token record: it keeps its value while the record lasts
    // and differs once the record was ended.
    auto generation = [](CK_SLOT_ID slot) { return VORT_Token(slot).cardGeneration; };
    slotList(CK_FALSE);
    const CK_ULONG jc0 = generation(2), et0 = generation(3);

    // Nothing changed at the readers, so a second query must leave both records alone.
    slotList(CK_FALSE);
    EXPECT_EQ(generation(2), jc0);
    EXPECT_EQ(generation(3), et0);

    // The same card out and in again between two queries: the event count tells.
    fakepcsc::removeCard(jc);
    fakepcsc::insertCard(jc, card(sim::atrs::JaCarta));
    slotList(CK_FALSE);
    EXPECT_NE(generation(2), jc0);
    // The other reader saw no event, so its token survives the query that ended the JaCarta's.
    EXPECT_EQ(generation(3), et0);

    const CK_ULONG jc1 = generation(2);
    // A count of 0 makes every ListReaders call fail, so a second attempt inside the query fails
    // too. The host still gets CKR_OK and the four family slots.
    fakepcsc::failCall(Call::ListReaders, SCARD_E_NO_SERVICE, 0);
    CK_ULONG n = 0;
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 4u);
    // Both records end, the eToken's too, although neither card was touched: after a lost service
    // the module does not carry tokens over.
    EXPECT_NE(generation(2), jc1);
    EXPECT_NE(generation(3), et0);
}

TEST_F(SlotsTest, SlotListCountAndListRules) {
    fakepcsc::addReader("A", card(sim::atrs::JaCarta));
    fakepcsc::addReader("B", card(sim::atrs::ET72K));
    // A value that is no slot ID here, so entries the call did not write can be told from written
    // ones.
    const CK_SLOT_ID untouched = 0xEE;
    const char *ok = "GetSlotList CKR_OK", *tooSmall = "GetSlotList CKR_BUFFER_TOO_SMALL";
    const struct {
        CK_BBOOL present;
        bool withList;
        // The capacity goes in through the count argument and the number of slots comes back in
        // it, also when the list is too small: capacity 3 with four slots gives
        // CKR_BUFFER_TOO_SMALL and a count of 4.
        CK_ULONG capacity;
        CK_RV rv;
        CK_ULONG count;
        std::vector<CK_SLOT_ID> written;  // empty: list untouched
        const char *text;
    } cases[] = {
        {CK_FALSE, false, 0, CKR_OK, 4, {}, ok},
        {CK_FALSE, true, 3, CKR_BUFFER_TOO_SMALL, 4, {}, tooSmall},
        {CK_FALSE, true, 4, CKR_OK, 4, {0, 1, 2, 3}, ok},
        {CK_FALSE, true, 6, CKR_OK, 4, {0, 1, 2, 3}, ok},
        {CK_TRUE, false, 0, CKR_OK, 2, {}, ok},
        {CK_TRUE, true, 1, CKR_BUFFER_TOO_SMALL, 2, {}, tooSmall},
        {CK_TRUE, true, 2, CKR_OK, 2, {2, 3}, ok},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.present) << " " << c.withList << " " << c.capacity);
        debuglog::clear();
        // Eight entries are more than the largest capacity of 6, so a write past the reported
        // slots still lands inside the vector and is seen.
        std::vector<CK_SLOT_ID> list(8, untouched);
        CK_ULONG count = c.capacity;
        ASSERT_EQ(p11->C_GetSlotList(c.present, c.withList ? list.data() : nullptr, &count), c.rv);
        EXPECT_EQ(count, c.count);
        std::vector<CK_SLOT_ID> expected = c.written;
        // The rest must hold the marker: {2, 3} becomes 2, 3 and six markers, and a refused call
        // must leave eight markers, with no partial list.
        expected.resize(8, untouched);
        EXPECT_EQ(list, expected);
        EXPECT_TRUE(debuglog::contains(c.text));
    }
}

// Hosts load the module before any reader service runs (and give up on a
// failed slot list): the four family slots without tokens, and every later
// query asks the service again.
TEST_F(SlotsTest, NoServiceGivesTheFamilySlotsWithoutTokensAndAsksAgainNextTime) {
    fakepcsc::addReader("Reader", card(sim::atrs::JaCarta));
    // The next two attempts to get a context fail and the third succeeds, which the three queries
    // below use up one by one.
    fakepcsc::failCall(Call::Establish, SCARD_E_NO_SERVICE, 2);
    std::vector<CK_SLOT_ID> list(4, 99);
    CK_ULONG count = 4;
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, list.data(), &count), CKR_OK);
    EXPECT_EQ(std::vector<CK_SLOT_ID>(list.begin(), list.begin() + count), (std::vector<CK_SLOT_ID>{0, 1, 2, 3}));
    // The log line names the PKCS#11 error in its text and carries the PC/SC code as its number;
    // the host itself sees CKR_OK.
    bool logged = false;
    for (const auto &l : debuglog::lines())
        logged |= l.text == "Failed SCardEstablishContext: CKR_FUNCTION_FAILED" && l.flag == 1 &&
                  l.number == (unsigned long)(CK_ULONG)SCARD_E_NO_SERVICE;
    EXPECT_TRUE(logged);
    // A zero context is the state from which the next query tries again.
    EXPECT_EQ(hSC, SCARDCONTEXT(0));
    for (CK_SLOT_ID slot = 0; slot < 4; ++slot) EXPECT_EQ(slotInfo(slot).flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(p11->C_GetTokenInfo(2, &info), CKR_TOKEN_NOT_PRESENT);
    // Slot and token info answered from the stored slots, so they made no attempt of their own to
    // reach the service.
    EXPECT_EQ(fakepcsc::callCount(Call::Establish), 1u);

    count = 4;
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, list.data(), &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(fakepcsc::callCount(Call::Establish), 2u);
    // The service is back: the same host finds the token.
    EXPECT_EQ(slotList(CK_TRUE), std::vector<CK_SLOT_ID>{2});
    // slotList makes two queries, one for the count and one for the list, yet the total rises only
    // from 2 to 3: the second query uses the context made by the first.
    EXPECT_EQ(fakepcsc::callCount(Call::Establish), 3u);
    slotList(CK_FALSE);
    EXPECT_EQ(fakepcsc::callCount(Call::Establish), 3u);  // kept
}

// A service that went away is no answer of "no token": the context goes,
// and a new one is made within the same call when the service is back.
TEST_F(SlotsTest, LostServiceIsFoundAgainWithANewContext) {
    // A lost service gets one new context per query: if the failure lasts, two were made and the
    // list is empty; if it happens once, the second finds the token in slot 2. Having no readers
    // is an ordinary answer, so that case keeps its first context.
    const struct {
        Call failing;
        long code;
        unsigned times;  // 0: every call
        CK_RV rv;
        std::vector<CK_SLOT_ID> present;
        unsigned contexts;  // a service gone for good leaves none
    } cases[] = {
        {Call::ListReaders, SCARD_E_NO_SERVICE, 0, CKR_OK, {}, 2},
        {Call::GetStatusChange, SCARD_E_NO_SERVICE, 0, CKR_OK, {}, 2},
        {Call::ListReaders, SCARD_E_NO_SERVICE, 1, CKR_OK, {2}, 2},
        {Call::ListReaders, SCARD_E_SERVICE_STOPPED, 1, CKR_OK, {2}, 2},
        {Call::GetStatusChange, SCARD_E_NO_SERVICE, 1, CKR_OK, {2}, 2},
        {Call::ListReaders, SCARD_E_NO_READERS_AVAILABLE, 0, CKR_OK, {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.failing) << " " << c.code << " " << c.times);
        // Finalizing before the reset ends the previous case's context, so the Establish count
        // below belongs to this case alone.
        ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        fakepcsc::reset();
        fakepcsc::addReader("Reader", card(sim::atrs::JaCarta));
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        fakepcsc::failCall(c.failing, c.code, c.times);
        std::vector<CK_SLOT_ID> list(4);
        CK_ULONG n = 4;
        // Called directly because slotList would make two queries, and a failure set for one call
        // would then be over before the list is fetched.
        EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, list.data(), &n), c.rv);
        EXPECT_EQ(std::vector<CK_SLOT_ID>(list.begin(), list.begin() + n), c.present);
        EXPECT_EQ(fakepcsc::callCount(Call::Establish), c.contexts);
        // The slots stay valid, with the tokens the call found.
        EXPECT_EQ(slotInfo(2).flags & CKF_TOKEN_PRESENT, c.present.empty() ? 0u : CKF_TOKEN_PRESENT);
        if (c.times != 0 || c.code == SCARD_E_NO_READERS_AVAILABLE) {
            // The context made within the call is the one kept.
            EXPECT_EQ(hSC, SCARDCONTEXT(fakepcsc::establishedContext()));
            // Each context but the kept one must have been released: two made leave one release,
            // one made leaves none.
            EXPECT_EQ(fakepcsc::releasedContexts().size(), c.contexts - 1);
        }
        fakepcsc::clearFailures();
        // Whatever state the case left, one query with a working service finds the token again.
        EXPECT_EQ(slotList(CK_TRUE), std::vector<CK_SLOT_ID>{2});
    }
}

// The reader list's length comes from PC/SC: a list that grew between the
// two calls reads as no reader; a length that cannot be allocated is a
// device error that leaves no slots.
TEST_F(SlotsTest, ReaderListLengthIsNotTrusted) {
    fakepcsc::addReader("A Reader With A Long Name", card(sim::atrs::JaCarta));
    CK_ULONG count = 0;
    // The name has 25 characters, and a PC/SC list adds a terminator for the name and one for the
    // list, so 4 is too short for it.
    fakepcsc::reportReaderListLength(4);
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 4u);
    fakepcsc::reportReaderListLength(4);
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);

    // The largest DWORD plus one byte can be allocated where size_t is wider
    // than DWORD (64-bit Windows); elsewhere it cannot.
    if (sizeof(size_t) > sizeof(DWORD)) GTEST_SKIP() << "a DWORD length is allocatable here";
    fakepcsc::reportReaderListLength(static_cast<unsigned long>(DWORD(-1)));
    debuglog::clear();
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_DEVICE_ERROR);
    EXPECT_TRUE(debuglog::contains("malloc: not enough memory"));
    bool logged = false;
    for (const auto &l : debuglog::lines())
        logged |= l.text == "UpdateSlotsStates return error: " && l.flag == 1 && l.number == 1;
    EXPECT_TRUE(logged);
    CK_SLOT_INFO info;
    EXPECT_EQ(p11->C_GetSlotInfo(0, &info), CKR_SLOT_ID_INVALID);
    // The error is not permanent: the next query reads the true length and fills the slots again.
    EXPECT_EQ(slotList(CK_TRUE), std::vector<CK_SLOT_ID>{2});
}

TEST_F(SlotsTest, SlotInfoCutsLongNames) {
    // 81 characters in total. The description keeps the first 64, which are 40 x, the blank and 23
    // y.
    const std::string longName = std::string(40, 'x') + " " + std::string(40, 'y');
    const std::string oneWord(40, 'z');
    fakepcsc::addReader(longName, card(sim::atrs::JaCarta));
    fakepcsc::addReader(oneWord, card(sim::atrs::ET72K));
    slotList(CK_FALSE);
    CK_SLOT_INFO info = slotInfo(2);
    EXPECT_EQ(text(info.slotDescription), longName.substr(0, 64));
    // The first word alone is longer than the field, so it is cut to 32 characters and no padding
    // follows.
    EXPECT_EQ(text(info.manufacturerID), std::string(32, 'x'));
    info = slotInfo(3);
    // 40 characters fit the description with 24 blanks after them, while the manufacturer field
    // cuts the same word at 32.
    EXPECT_EQ(text(info.slotDescription), padded(oneWord, 64));
    EXPECT_EQ(text(info.manufacturerID), std::string(32, 'z'));
}

TEST_F(SlotsTest, SlotIdsAreValidOnlyBelowTheSlotCount) {
    fakepcsc::addReader("Reader", card(sim::atrs::JaCarta));
    CK_SLOT_INFO slot;
    CK_TOKEN_INFO token;
    CK_MECHANISM_INFO mech;
    CK_ULONG count = 0;
    // The log is cleared for every ID, so each of the four calls must log its own refusal again.
    auto expectInvalid = [&](CK_SLOT_ID id) {
        debuglog::clear();
        EXPECT_EQ(p11->C_GetSlotInfo(id, &slot), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(p11->C_GetTokenInfo(id, &token), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(p11->C_GetMechanismList(id, nullptr, &count), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(p11->C_GetMechanismInfo(id, CKM_RSA_PKCS, &mech), CKR_SLOT_ID_INVALID);
        for (const char *t : {"GetSlotInfo CKR_SLOT_ID_INVALID ", "GetTokenInfo CKR_SLOT_ID_INVALID",
                              "GetMechanismList CKR_SLOT_ID_INVALID", "GetMechanismInfo CKR_SLOT_ID_INVALID"})
            EXPECT_TRUE(debuglog::contains(t)) << t;
    };
    // Before any query the four family slots answer, filled as a query would.
    expectInvalid(4);
    // The largest possible ID; a compare on signed values would take it for -1 and let it pass as
    // below the slot count.
    expectInvalid(CK_SLOT_ID(-1));
    EXPECT_EQ(slotInfo(2).flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
    // Slot 0 exists but holds no card, which is a different answer from an ID that does not exist.
    EXPECT_EQ(p11->C_GetTokenInfo(0, &token), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(fakepcsc::callCount(Call::Establish), 1u);
    // The upper limit must be the same after an explicit query as before it.
    slotList(CK_FALSE);
    expectInvalid(4);
}

// Every null pointer the host can hand to the slot calls.
TEST_F(SlotsTest, NullPointersAnswerArgumentsBad) {
    fakepcsc::addReader("Reader", card(sim::atrs::JaCarta));
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    CK_SLOT_ID list[4];
    // A missing count is refused with a list as well as without one, since the list's capacity
    // would be unknown.
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, list, nullptr), CKR_ARGUMENTS_BAD);
    slotList(CK_FALSE);
    // Clears what the earlier calls logged, so the two texts checked at the end come from the
    // calls below.
    debuglog::clear();
    EXPECT_EQ(p11->C_GetSlotInfo(2, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetTokenInfo(2, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetMechanismList(2, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    CK_MECHANISM_TYPE mechs[4];
    EXPECT_EQ(p11->C_GetMechanismList(2, mechs, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetMechanismInfo(2, CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(debuglog::contains("GetSlotInfo CKR_ARGUMENTS_BAD"));
    EXPECT_TRUE(debuglog::contains("GetTokenInfo CKR_ARGUMENTS_BAD"));
}

// One table of mechanism information, answered only for the mechanisms of
// the slot's token.
TEST_F(SlotsTest, MechanismInfoComesFromOneTableForTheTokensMechanisms) {
    const struct {
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
        CK_FLAGS flags;
    } table[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 2048, 2048, 0x10001},
        {CKM_RSA_PKCS, 1024, 2048, 0x801},
        {CKM_VORT_GOST_KEY_PAIR_GEN, 256, 512, 0x10001},
        {CKM_VORT_GOST_SIGN, 256, 512, 0x801},
    };
    // The identity card has no GOST mechanism.
    const bool gost[] = {false, true, true, true};
    // The readers are added in slot order, so reader 0 holds the identity card of slot 0; the
    // removal at the end relies on that.
    fakepcsc::addReader("I", card(sim::atrs::IDC));
    fakepcsc::addReader("K", card(sim::atrs::KAZTOKEN));
    fakepcsc::addReader("J", card(sim::atrs::JaCarta));
    fakepcsc::addReader("E", card(sim::atrs::ET72K));
    for (CK_SLOT_ID id = 0; id < 4; ++id) {
        for (const auto &m : table) {
            SCOPED_TRACE(testing::Message() << id << " " << m.type);
            CK_MECHANISM_INFO info{};
            // The RSA rows are expected in every slot, the two GOST rows only where the slot's
            // token offers them.
            const bool offered = gost[id] || (m.type != CKM_VORT_GOST_KEY_PAIR_GEN && m.type != CKM_VORT_GOST_SIGN);
            ASSERT_EQ(p11->C_GetMechanismInfo(id, m.type, &info), offered ? CKR_OK : CKR_MECHANISM_INVALID);
            if (!offered) continue;
            EXPECT_EQ(info.ulMinKeySize, m.min);
            EXPECT_EQ(info.ulMaxKeySize, m.max);
            EXPECT_EQ(info.flags, m.flags);
        }
        CK_MECHANISM_INFO info{};
        debuglog::clear();
        // A mechanism outside the table is refused for every token, in the same way as a GOST
        // mechanism on the identity card.
        EXPECT_EQ(p11->C_GetMechanismInfo(id, CKM_SHA_1, &info), CKR_MECHANISM_INVALID);
        EXPECT_TRUE(debuglog::contains("GetMechanismInfo CKR_MECHANISM_INVALID"));
    }
    // The argument is the reader's index, not a slot ID. The query after it is needed, as the slot
    // would otherwise still show the token.
    fakepcsc::removeCard(0);
    slotList(CK_FALSE);
    CK_MECHANISM_INFO info{};
    // The same mechanism was answered while the card was in; with the token gone, that is reported
    // instead of the mechanism's data.
    EXPECT_EQ(p11->C_GetMechanismInfo(0, CKM_RSA_PKCS, &info), CKR_TOKEN_NOT_PRESENT);
    EXPECT_TRUE(debuglog::contains("GetMechanismInfo CKR_TOKEN_NOT_PRESENT"));
}

}  // namespace
