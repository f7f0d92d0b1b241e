// In-process fake of the PC/SC calls the module makes. Tests lay out
// readers with simulated cards, inject failures and read the APDU log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../sim/Card.h"

namespace fakepcsc {

enum class Call {
    Establish,
    Release,
    ListReaders,
    GetStatusChange,
    Connect,
    Disconnect,
    Transmit,
    Reconnect,
    BeginTransaction,
    EndTransaction
};

struct ApduRecord {
    std::string reader;
    std::vector<uint8_t> command;
    std::vector<uint8_t> response;
    // Receive capacity the module passed (its reply length limit).
    unsigned long capacity;
};

// Forget readers, failures, logs and open handles.
void reset();

// Add a reader (with a card, or empty when card is null); returns its index.
size_t addReader(const std::string &name, std::shared_ptr<sim::Card> card = nullptr);
// Inserting and removing a card count as reader events (the event count
// PC/SC reports in the upper 16 bits of the event state).
void insertCard(size_t reader, std::shared_ptr<sim::Card> card);
void removeCard(size_t reader);
// Extra state bits reported for a reader (for example SCARD_STATE_MUTE).
void setExtraState(size_t reader, unsigned long bits);
// Power the card down and up again, as pcscd does after an idle time.
void powerCycle(size_t reader);
// SCardReconnect with SCARD_RESET_CARD (or SCARD_UNPOWER_CARD) power-cycles
// the card too; as in pcscd, the card's other connections then answer
// SCARD_W_RESET_CARD to every transmission until they reconnect.
std::shared_ptr<sim::Card> card(size_t reader);

// The next `times` calls of `call` fail with `code` (times 0 = every call),
// once `after` calls have passed.
void failCall(Call call, long code, unsigned times = 1, unsigned after = 0);
void clearFailures();

// The reply the fake returns for the next Transmit, instead of the card's.
void overrideNextReply(std::vector<uint8_t> reply);

unsigned callCount(Call call);
const std::vector<ApduRecord> &apduLog();
void clearApduLog();

// Context handle the fake hands out, and the handles released so far.
long establishedContext();
const std::vector<long> &releasedContexts();
// Number of open card connections.
size_t openConnections();
// Connections that hold a transaction now.
size_t heldTransactions();
// Resets the reader's card as another process would: every connection to
// it then reports SCARD_W_RESET_CARD until it reconnects.
void resetByOtherProcess(size_t reader);
// Timeout of the last SCardGetStatusChange call.
unsigned long lastStatusTimeout();

// The next length query of SCardListReaders (no buffer) answers `length`
// instead of the list's true length.
void reportReaderListLength(unsigned long length);

// The next `call` waits, before doing anything, until releaseHeldCall():
// lets a test keep one thread inside the module deterministically.
void holdNextCall(Call call);
// True once a caller waits at the held call (false after timeoutMs).
bool waitUntilHeld(unsigned timeoutMs);
void releaseHeldCall();

}  // namespace fakepcsc
