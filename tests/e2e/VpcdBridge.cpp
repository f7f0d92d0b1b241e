// Serves one simulated card to a vpcd virtual reader: the card side of the
// vpcd protocol over TCP. vpcd listens, the card connects; every message
// is a 2-byte big-endian length and a payload. A 1-byte payload is a
// control code (0 power off, 1 power on, 2 reset, 4 send the ATR), a longer
// one a command APDU that is answered with the response APDU.
//
// The simulator's state is written to the state file after every change
// and read back at start, so that the same token can be removed (the
// process ends) and inserted again (a new process on the same file).
//
// A fault file (--faults FILE, by default the state file's path with
// ".fault" added) makes the card refuse one command once: it holds a hex
// pattern of the command's first bytes ("??" for any byte) and a status
// word, "00E000001F621D82020100????8302 6A84". The first command that
// matches is answered with that status instead of reaching the card, and
// the file is removed.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "sim/Factory.h"

namespace {

struct Options {
    std::string family;
    std::string host = "127.0.0.1";
    int port = 0;
    std::string stateFile;
    std::string faultFile;
    int connectTimeoutMs = 10000;
    bool trace = false;
    std::string tap;  // every command and reply, one hexadecimal line each
};

[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "vpcd bridge: %s\n"
                 "usage: vort_vpcd_bridge --family NAME --port N [--host ADDR] [--state FILE]\n"
                 "                        [--faults FILE] [--connect-timeout MS] [--trace] [--tap FILE]\n"
                 "families:",
                 why);
    for (const auto &name : sim::familyNames()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    std::exit(2);
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--family") o.family = value();
        else if (arg == "--host") o.host = value();
        else if (arg == "--port") o.port = std::atoi(value().c_str());
        else if (arg == "--state") o.stateFile = value();
        else if (arg == "--faults") o.faultFile = value();
        else if (arg == "--connect-timeout") o.connectTimeoutMs = std::atoi(value().c_str());
        else if (arg == "--trace") o.trace = true;
        else if (arg == "--tap") o.tap = value();
        else usage(("unknown argument " + arg).c_str());
    }
    if (o.family.empty()) usage("--family is required");
    if (o.port <= 0 || o.port > 65535) usage("--port must be 1-65535");
    if (o.faultFile.empty() && !o.stateFile.empty()) o.faultFile = o.stateFile + ".fault";
    return o;
}

bool readFile(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// Written beside the target and renamed over it: a bridge killed while
// writing leaves the previous state, never half of one.
bool writeFileAtomic(const std::string &path, const std::string &data) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(data.data(), std::streamsize(data.size()));
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int connectWithRetry(const Options &o) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) usage("--host must be an IPv4 address");

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.connectTimeoutMs);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
        int err = errno;
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "vpcd bridge: no vpcd reader listens on %s:%d (%s) after %d ms\n",
                         o.host.c_str(), o.port, std::strerror(err), o.connectTimeoutMs);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// vpcd sends the length and the payload in two writes: without quick ACKs
// each message would wait for the peer's delayed ACK. Linux clears
// TCP_QUICKACK by itself, so it is set again after every read.
void quickAck(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Reads exactly n bytes; false on end of stream or error.
bool readFull(int fd, uint8_t *buf, size_t n) {
    while (n > 0) {
        ssize_t got = recv(fd, buf, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        quickAck(fd);
        buf += got;
        n -= size_t(got);
    }
    return true;
}

bool sendMessage(int fd, const sim::Bytes &payload) {
    if (payload.size() > 0xFFFF) return false;
    sim::Bytes msg;
    msg.reserve(payload.size() + 2);
    msg.push_back(uint8_t(payload.size() >> 8));
    msg.push_back(uint8_t(payload.size()));
    msg.insert(msg.end(), payload.begin(), payload.end());
    const uint8_t *p = msg.data();
    size_t left = msg.size();
    while (left > 0) {
        ssize_t put = send(fd, p, left, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        left -= size_t(put);
    }
    return true;
}

// Appends "> command" or "< reply" to the tap in one write, before the
// reply goes out: a client that has its answer finds the lines there.
void tapLine(int fd, char dir, const sim::Bytes &b) {
    if (fd < 0) return;
    static const char digits[] = "0123456789ABCDEF";
    std::string line{dir, ' '};
    for (uint8_t x : b) {
        line += digits[x >> 4];
        line += digits[x & 15];
    }
    line += '\n';
    if (write(fd, line.data(), line.size()) < 0) std::perror("vpcd bridge: tap");
}

void traceBytes(const char *dir, const sim::Bytes &b) {
    std::fprintf(stderr, "%s", dir);
    for (uint8_t x : b) std::fprintf(stderr, " %02X", x);
    std::fprintf(stderr, "\n");
}

// The status word with which the fault file refuses this command, if any;
// the file goes with its one use. A file that cannot be parsed is reported
// and removed, so a typo never turns into a fault that fires later.
std::optional<uint16_t> injectedFault(const std::string &faultFile, const sim::Bytes &apdu) {
    std::string text;
    if (faultFile.empty() || !readFile(faultFile, text)) return std::nullopt;
    std::istringstream in(text);
    std::string pattern, status;
    in >> pattern >> status;
    const bool wellFormed = !pattern.empty() && pattern.size() % 2 == 0 && status.size() == 4 &&
                            pattern.find_first_not_of("0123456789abcdefABCDEF?") == std::string::npos &&
                            status.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!wellFormed) {
        std::fprintf(stderr, "vpcd bridge: fault file %s holds no \"PATTERN SW\"; removed\n", faultFile.c_str());
        std::remove(faultFile.c_str());
        return std::nullopt;
    }
    if (pattern.size() / 2 > apdu.size()) return std::nullopt;
    for (size_t i = 0; i < pattern.size() / 2; ++i) {
        const std::string byte = pattern.substr(2 * i, 2);
        if (byte != "??" && (byte.find('?') != std::string::npos || std::stoul(byte, nullptr, 16) != apdu[i]))
            return std::nullopt;
    }
    std::remove(faultFile.c_str());
    return uint16_t(std::stoul(status, nullptr, 16));
}

// Answers vpcd until it goes away (its reader is gone) or state cannot be kept.
template <typename Persist>
void serve(int fd, sim::Card &card, Persist &persist, bool trace, int tap, const std::string &faultFile) {
    sim::Bytes payload;
    for (;;) {
        uint8_t len[2];
        if (!readFull(fd, len, 2)) return;
        payload.resize(size_t(len[0]) << 8 | len[1]);
        if (!readFull(fd, payload.data(), payload.size())) return;

        if (payload.size() == 1) {
            if (trace) std::fprintf(stderr, "ctl %u\n", payload[0]);
            switch (payload[0]) {
            case 0: card.powerOff(); break;
            case 1: card.powerOn(); break;
            case 2:
                card.powerOff();
                card.powerOn();
                break;
            case 4:
                if (!sendMessage(fd, card.atr())) return;
                break;
            default: std::fprintf(stderr, "vpcd bridge: unknown control code %u\n", payload[0]);
            }
            continue;
        }
        if (trace) traceBytes(">>", payload);
        tapLine(tap, '>', payload);
        const std::optional<uint16_t> fault = injectedFault(faultFile, payload);
        sim::Bytes reply = fault ? sim::Bytes{uint8_t(*fault >> 8), uint8_t(*fault)} : card.process(payload);
        if (fault) std::fprintf(stderr, "vpcd bridge: fault file: command refused with %04X\n", unsigned(*fault));
        if (trace) traceBytes("<<", reply);
        tapLine(tap, '<', reply);
        if (!persist() || !sendMessage(fd, reply)) return;
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);
    auto card = sim::makeCard(o.family);
    if (!card) usage(("unknown family " + o.family).c_str());

    std::string saved;
    if (!o.stateFile.empty() && readFile(o.stateFile, saved) && !saved.empty() && !card->loadState(saved)) {
        std::fprintf(stderr, "vpcd bridge: state file %s does not hold a %s card\n", o.stateFile.c_str(),
                     o.family.c_str());
        return 1;
    }
    auto persist = [&]() {
        if (o.stateFile.empty()) return true;
        std::string now = card->saveState();
        if (now == saved) return true;
        if (!writeFileAtomic(o.stateFile, now)) {
            std::fprintf(stderr, "vpcd bridge: cannot write %s: %s\n", o.stateFile.c_str(), std::strerror(errno));
            return false;
        }
        saved = std::move(now);
        return true;
    };

    int fd = connectWithRetry(o);
    if (fd < 0) return 3;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    quickAck(fd);
    // Tells the harness whether this family has a simulator yet or only
    // its ATR (a card that refuses every command).
    bool atrOnly = dynamic_cast<const sim::AtrOnlyCard *>(card.get()) != nullptr;
    std::printf("inserted %s on port %d%s\n", o.family.c_str(), o.port, atrOnly ? " atr-only" : "");
    std::fflush(stdout);

    int tap = o.tap.empty() ? -1 : open(o.tap.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (!o.tap.empty() && tap < 0) std::fprintf(stderr, "vpcd bridge: cannot open %s: %s\n", o.tap.c_str(), std::strerror(errno));
    serve(fd, *card, persist, o.trace, tap, o.faultFile);
    if (tap >= 0) close(tap);
    close(fd);
    return persist() ? 0 : 1;
}
