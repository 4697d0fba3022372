#pragma once
// What parlo-load's modes share: a plain client connection that takes frames off its input,
// a delay histogram without a cap, the frames every mode sends, and the options and session
// open of the closed-loop session modes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ctimsg/basemsg.h"
#include "peers/client/cticlient.h"
#include "platform/byteorder.h"
#include "platform/clock.h"

namespace parloload {

constexpr uint32_t kHeaderBytes = 8;
inline int64_t NowNs() { return plat::MonotonicNs(); }

// Delays in nanoseconds, log-linear without an upper bound: 64 buckets per power of two, so
// a percentile is within 1.6 % whatever the delay, seconds included.
class Histogram {
public:
    static constexpr int kSubBits = 6;
    static constexpr uint64_t kSub = uint64_t{1} << kSubBits;
    Histogram() : counts_(kSub * 2 + (64 - kSubBits) * kSub, 0) {}
    void Add(int64_t ns) {
        const uint64_t v = ns < 0 ? 0 : static_cast<uint64_t>(ns);
        ++counts_[Index(v)];
        ++total_;
        max_ = std::max(max_, v);
    }
    void Merge(const Histogram& other) {
        for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
        total_ += other.total_;
        max_ = std::max(max_, other.max_);
    }
    // The percentile in microseconds, the middle of its bucket (-1 when empty).
    int64_t Percentile(double p) const {
        if (total_ == 0) return -1;
        const uint64_t rank = static_cast<uint64_t>(p / 100.0 * static_cast<double>(total_ - 1)) + 1;
        uint64_t seen = 0;
        for (size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen >= rank) return static_cast<int64_t>(std::min(Middle(i), max_) / 1000);
        }
        return -1;
    }
    uint64_t Total() const { return total_; }
    // The largest delay in microseconds, exact (-1 when empty).
    int64_t Max() const { return total_ ? static_cast<int64_t>(max_ / 1000) : -1; }

private:
    // Values below 2 * kSub have a bucket each; above, the top kSubBits + 1 bits choose it.
    static size_t Index(uint64_t v) {
        if (v < kSub * 2) return static_cast<size_t>(v);
        const int shift = 63 - __builtin_clzll(v) - kSubBits;
        return static_cast<size_t>(kSub * 2 + static_cast<uint64_t>(shift - 1) * kSub + ((v >> shift) - kSub));
    }
    static uint64_t Middle(size_t index) {
        if (index < kSub * 2) return index;
        const uint64_t shift = (index - kSub * 2) / kSub + 1;
        const uint64_t top = (index - kSub * 2) % kSub + kSub;
        return (top << shift) + (uint64_t{1} << shift) / 2;
    }
    std::vector<uint64_t> counts_;
    uint64_t total_ = 0;
    uint64_t max_ = 0;
};

// One plain client connection; closed when destroyed.
class Conn {
public:
    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() { Close(); }

    bool Connect(const std::string& host, int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        const int one = 1;
        (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    // Closes at once, without leaving the port in TIME_WAIT (many short connections).
    void Abort() {
        if (fd_ < 0) return;
        const linger l{1, 0};
        (void)setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    // Ends a closed session: waits (at most waitMs) for the server to end the connection,
    // so that the server's side, not this one, keeps the TIME_WAIT; aborts it otherwise.
    void Finish(int waitMs) {
        const int64_t deadline = NowNs() + int64_t{waitMs} * 1000000;
        for (;;) {
            const int64_t left = (deadline - NowNs()) / 1000000;
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
            if (ReadSome() < 0) {
                in_.clear();
                Close();
                return;
            }
            in_.clear();
        }
        Abort();
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    void SetNonBlocking() { (void)fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }
    int Fd() const { return fd_; }

    bool WriteAll(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd_, POLLOUT, 0};
                (void)poll(&p, 1, 100);
                continue;
            }
            return false;
        }
        return true;
    }
    // Reads what is there: >0 bytes, 0 would block, -1 closed or failed.
    static constexpr int kChunk = 65536;
    int ReadSome() {
        uint8_t chunk[kChunk];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            in_.insert(in_.end(), chunk, chunk + n);
            return static_cast<int>(n);
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
    }
    // Takes the complete frames off the front of the input: seen(type, frame, length).
    // False on a body longer than any the server sends.
    template <class F>
    bool TakeFrames(F seen) {
        size_t at = 0;
        while (in_.size() - at >= kHeaderBytes) {
            const uint32_t body = plat::LoadBE32(in_.data() + at);
            if (body > cticlient::kMaxBody) return false;
            if (in_.size() - at < kHeaderBytes + body) break;
            seen(plat::LoadBE32(in_.data() + at + 4), in_.data() + at, size_t{kHeaderBytes} + body);
            at += kHeaderBytes + body;
        }
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
    }
    // Blocks (at most waitMs in all) for the first frame whose type `want` accepts; its type
    // and the word after its InvokeID (the status of a FAILURE_CONF), or type 0 on a
    // time-out, a close or a bad frame. Frames before it are dropped.
    template <class F>
    uint32_t AwaitFrame(F want, int waitMs, uint32_t* second = nullptr) {
        const int64_t deadline = NowNs() + int64_t{waitMs} * 1000000;
        for (;;) {
            uint32_t found = 0;
            if (!TakeFrames([&](uint32_t type, const uint8_t* f, size_t len) {
                    if (found || !want(type)) return;
                    found = type;
                    if (second && len >= kHeaderBytes + 8) *second = plat::LoadBE32(f + kHeaderBytes + 4);
                }))
                return 0;
            if (found) return found;
            const int64_t left = (deadline - NowNs()) / 1000000;
            if (left <= 0) return 0;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            if (ReadSome() < 0) return 0;
        }
    }
    std::vector<uint8_t>& In() { return in_; }

    int64_t nextHeartbeat = 0;
    uint32_t invokeID = 2;

private:
    int fd_ = -1;
    std::vector<uint8_t> in_;
};

// What the closed-loop session modes (control and the request modes) are told alike.
struct SessionOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    int sessions = 200;
    int threads = 2;
    double duration = 10;
    double warmup = 2;
    uint32_t services = 0;
    uint32_t peripheral = 5000;
    std::vector<std::string> requests;  // the request kinds each session sends in turn
    std::string ident;
    std::string readyFile;
};

// Reads "--word value" pairs into *o: --host, --port, --sessions (1..20000), --threads
// (1..64), --duration (above 0) and --warmup (0 or more), both at most maxSeconds,
// --services, --periph, --requests K,K... (each kind one that `known` takes), --ident and
// --ready-file; any other word goes to `more`, which is false for a word or value it does not
// take. false with *error for such a word, a bad value, or no --port.
[[nodiscard]] bool ParseSessionOptions(const std::vector<std::string>& args, SessionOptions* o, double maxSeconds,
                                       const std::function<bool(const std::string&)>& known,
                                       const std::function<bool(const std::string&, const std::string&)>& more,
                                       std::string* error);

// Connects conn to o's server and opens session `index` there (ServiceMask `services`,
// ClientID o.ident + index, o.peripheral, no idle timeout), waiting up to 20 s for
// OPEN_CONF. false, with a line on stderr, when it cannot connect or the open is refused.
[[nodiscard]] bool OpenSession(Conn& conn, const SessionOptions& o, uint32_t services, int index);
// The same with `words` (Name=value) added to the OPEN_REQ.
[[nodiscard]] bool OpenSessionWith(Conn& conn, const SessionOptions& o, uint32_t services, int index,
                                   const std::vector<std::string>& words);

// The closed loop's wait on many sessions (each with a Conn `conn`): while going() holds and
// until untilNs, 100 ms at a time, each session with input has it read and gets ready(s); one
// whose connection closed or failed leaves the wait and gets lost(s) instead.
template <class S, class Going, class Lost, class Ready>
void PollSessions(std::vector<std::unique_ptr<S>>& sessions, int64_t untilNs, Going going, Lost lost, Ready ready) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t k = 0; k < sessions.size(); ++k) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = k;
        (void)epoll_ctl(ep, EPOLL_CTL_ADD, sessions[k]->conn.Fd(), &ev);
    }
    std::vector<epoll_event> events(256);
    while (going() && NowNs() < untilNs) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            S& s = *sessions[events[static_cast<size_t>(i)].data.u64];
            if (s.conn.ReadSome() >= 0) {
                ready(s);
                continue;
            }
            (void)epoll_ctl(ep, EPOLL_CTL_DEL, s.conn.Fd(), nullptr);
            lost(s);
        }
    }
    close(ep);
}

// Reads each thread's sessions (perThread[t]) on a thread of its own with PollSessions, while
// going() holds and until untilNs: frame(t, s, type, frame, length, arrivalNs) for every
// frame. A closed connection or a frame longer than the client's limit is said on stderr.
// Returns once every thread has ended; false when a connection broke so.
template <class S, class Going, class OnFrame>
bool ReadSessionsPerThread(std::vector<std::vector<std::unique_ptr<S>>>& perThread, int64_t untilNs, Going going,
                           OnFrame frame) {
    std::atomic<bool> broken{false};
    std::vector<std::thread> readers;
    for (size_t t = 0; t < perThread.size(); ++t)
        readers.emplace_back([&, t] {
            PollSessions(
                perThread[t], untilNs, going,
                [&](S& s) {
                    fprintf(stderr, "parlo-load: session %d: the server closed the connection\n", s.index);
                    broken = true;
                },
                [&](S& s) {
                    const int64_t at = NowNs();
                    if (!s.conn.TakeFrames([&](uint32_t type, const uint8_t* f, size_t len) { frame(t, s, type, f, len, at); })) {
                        fprintf(stderr, "parlo-load: session %d: a frame longer than the client's limit\n", s.index);
                        broken = true;
                    }
                });
        });
    for (auto& th : readers) th.join();
    return !broken;
}

// The frame of msg at version 24; empty (with a line on stderr) when it does not encode.
std::vector<uint8_t> Frame(BaseMSG& msg);
// CLOSE_REQ with InvokeID 3 and Status 0.
std::vector<uint8_t> CloseFrame();

}  // namespace parloload
