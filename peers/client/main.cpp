// parlo-client HOST PORT [--tls] [--cafile FILE | --insecure] [--script FILE] [Field=value ...]
// Opens a CTI session (OPEN_REQ from the fields), heartbeats at a third of IdleTimeout,
// prints one line per received message, sends the script's requests once the session is
// open, and closes with CLOSE_REQ at the end of the script or on SIGINT. A connection the
// server ends before that is told in one line on stderr (exit status 1). The script's lines
// are in the usage text below.
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ctimsg/messages/msgclass.h"
#include "ctimsg/names.h"
#include "peers/client/cticlient.h"
#include "platform/byteorder.h"
#include "platform/clock.h"

namespace {

// Filled from the command line; fields holds the Field=value words that MakeOpenReq turns into the
// OPEN_REQ.
struct ClientOptions {
    std::string host, port, cafile, script;
    bool tls = false, insecure = false;
    std::vector<std::string> fields;
};

// Prints the usage and returns exit status 2, the result for every malformed command line.
int Usage() {
    fprintf(stderr,
            "usage: parlo-client HOST PORT [--tls] [--cafile FILE | --insecure] [--script FILE] "
            "[Field=value ...]\n"
            "Script lines, sent once the session is open ('#' starts a comment):\n"
            "  TYPE [Field=value ...]   a request; InvokeID is the next one unless given.\n"
            "      Field[N]=value       occurrence N (from 0) of a field that repeats\n"
            "                           (FltSkillGroupNumber[1]=5, AtcAgentID[3]=1004)\n"
            "      ECC.Name=value       a call variable; ECC.Name[N]=value an array element\n"
            "      Field=hex:0a1b       bytes in hex\n"
            "  wait TYPE [Field ...] [timeout=MS]\n"
            "                           holds the script until the next message of TYPE no\n"
            "                           earlier wait took has come (30000 ms unless given),\n"
            "                           then copies its named fields into the next request:\n"
            "                             wait START_RECORDING_REQ InvokeID\n"
            "                             START_RECORDING_CONF SessionID=0 ServerData=7\n"
            "The session closes with CLOSE_REQ after the last line.\n");
    return 2;
}

// Owns the socket and, with --tls, the TLS context and connection on it. Write may be called from
// the main and heartbeat threads at once; ReadAll is called only from the reader.
class Connection {
public:
    // Frees the TLS connection before its context, then closes the socket both used.
    ~Connection() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) close(fd_);
    }
    bool Open(const ClientOptions& o, std::string* error) {
        // IPv4 stream sockets only, and only the first resolved address is tried.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found) != 0 || !found) {
            *error = "cannot resolve " + o.host;
            return false;
        }
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected = fd_ >= 0 && connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
        freeaddrinfo(found);
        if (!connected) {
            *error = "cannot connect to " + o.host + ":" + o.port + ": " + strerror(errno);
            return false;
        }
        if (!o.tls) return true;
        ctx_ = SSL_CTX_new(TLS_client_method());
        // TLS 1.2 is the lowest version the client accepts.
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        if (o.insecure) {
            // --insecure skips checking the server's certificate altogether.
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        } else {
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
            // Without --cafile, the system's default CA paths are used.
            const int loaded = o.cafile.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                                : SSL_CTX_load_verify_locations(ctx_, o.cafile.c_str(), nullptr);
            if (loaded != 1) {
                *error = "cannot load the CA file " + o.cafile;
                return false;
            }
        }
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            // OpenSSL's queued error text replaces the default message when there is one.
            char text[256] = "TLS handshake failed";
            if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
            *error = text;
            return false;
        }
        return true;
    }
    bool Write(const std::vector<uint8_t>& frame) {
        // The lock keeps a heartbeat from being written into the middle of another frame's bytes.
        std::lock_guard<std::mutex> lock(writeMutex_);
        size_t done = 0;
        while (done < frame.size()) {
            // Loops over partial writes; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on
            // the plain path.
            const int n = ssl_ ? SSL_write(ssl_, frame.data() + done, static_cast<int>(frame.size() - done))
                               : static_cast<int>(send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL));
            // An error or a zero-byte write fails the whole frame.
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads exactly n bytes; false at the end of the stream or on an error, with the bytes
    // read so far in *done.
    bool ReadAll(uint8_t* to, size_t n, size_t* done) {
        *done = 0;
        while (*done < n) {
            const int got = ssl_ ? SSL_read(ssl_, to + *done, static_cast<int>(n - *done))
                                 : static_cast<int>(recv(fd_, to + *done, n - *done, 0));
            if (got <= 0) return false;
            *done += static_cast<size_t>(got);
        }
        return true;
    }
    // Ends the reader's blocking read so that its thread can be joined.
    void ShutdownRead() { (void)shutdown(fd_, SHUT_RD); }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::mutex writeMutex_;
};

// What the reader saw, for the main thread. tls: the first bytes from the server were a TLS
// record (a plain client on the TLS port); dropped: the client ended the stream itself.
struct Session {
    // Guards every field below; the reader sets them and notifies cv, and the main thread waits on
    // cv.
    std::mutex mutex;
    std::condition_variable cv;
    // opened after OPEN_CONF, refused after a failure before it, closed after CLOSE_CONF, and
    // ended once the reader stops.
    bool opened = false, refused = false, closed = false, ended = false;
    bool tls = false, dropped = false;
    // The messages of the types the script waits for, in order of arrival, until a wait takes them.
    std::map<uint32_t, std::deque<BaseMSGPtr>> inbox;
};

// A TLS record header starts with its content type (alert 21, handshake 22) and version 3.x.
bool LooksLikeTls(const uint8_t* bytes, size_t n) {
    // E.g. a first byte of 22 followed by 3 is a handshake record of a TLS 3.x version.
    return n >= 2 && (bytes[0] == 21 || bytes[0] == 22) && bytes[1] == 3;
}

uint32_t TypeOf(const std::vector<uint8_t>& frame) {
    // The header's second big-endian word is the message type, after the length; the frame must
    // hold at least those eight bytes.
    return plat::LoadBE32(frame.data() + 4);
}

// Runs on its own thread until the stream ends, printing each frame as it arrives and publishing
// through s what the main thread waits for.
void ReaderLoop(Connection& c, Session& s, uint32_t version) {
    const uint32_t openConf = cticlient::MsgTypeByName("OPEN_CONF");
    const uint32_t closeConf = cticlient::MsgTypeByName("CLOSE_CONF");
    const uint32_t failureConf = cticlient::MsgTypeByName("FAILURE_CONF");
    const uint32_t failureEvent = cticlient::MsgTypeByName("FAILURE_EVENT");
    bool tls = false, dropped = false;
    // first holds only for the first frame, the only one checked for TLS bytes.
    for (bool first = true;; first = false) {
        std::vector<uint8_t> frame(CTI_HEADER_SIZE);
        size_t got = 0;
        // A short or failed header read ends the loop; on the first read, the bytes got so far
        // decide whether the server spoke TLS.
        if (!c.ReadAll(frame.data(), CTI_HEADER_SIZE, &got)) {
            tls = first && LooksLikeTls(frame.data(), got);
            break;
        }
        const uint32_t length = plat::LoadBE32(frame.data());
        // A length above kMaxBody is either a TLS record read as a header, on the first frame
        // only, or a frame this client refuses; only the refusal is printed and marks the stream
        // dropped.
        if (length > cticlient::kMaxBody) {
            tls = first && LooksLikeTls(frame.data(), got);
            dropped = !tls;
            if (dropped) {
                printf("(frame of %u bytes refused)\n", length);
                fflush(stdout);
            }
            break;
        }
        frame.resize(CTI_HEADER_SIZE + length);
        // A body cut short ends the loop without printing the message.
        if (!c.ReadAll(frame.data() + CTI_HEADER_SIZE, length, &got)) break;
        // Printed before the lock is taken, so the output follows arrival order.
        const std::string line = cticlient::DescribeFrame(frame.data(), static_cast<int>(frame.size()), version);
        printf("%s\n", line.c_str());
        fflush(stdout);
        const uint32_t type = TypeOf(frame);
        std::lock_guard<std::mutex> lock(s.mutex);
        // Only types that a wait line named have a queue; all other frames are only printed.
        if (auto kept = s.inbox.find(type); kept != s.inbox.end())
            kept->second.push_back(BaseMSG::Decode(frame.data(), static_cast<int>(frame.size()), version));
        if (type == openConf) s.opened = true;
        if (type == closeConf) s.closed = true;
        // A failure counts as a refusal only before OPEN_CONF has come.
        if (!s.opened && (type == failureConf || type == failureEvent)) s.refused = true;
        s.cv.notify_all();
    }
    {
        // ended, tls and dropped are set together under the lock, and the main thread is then
        // woken both on cv and by signal.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.ended = true;
        s.tls = tls;
        s.dropped = dropped;
    }
    s.cv.notify_all();
    kill(getpid(), SIGUSR1);  // wakes the main thread's signal wait
}

}  // namespace

int main(int argc, char** argv) {
    ClientOptions o;
    std::vector<std::string> positional;
    // A word with '=' is an OPEN_REQ field even if it starts with --; --cafile or --script without
    // a following word falls to the -- case and prints the usage.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tls") {
            o.tls = true;
        } else if (a == "--insecure") {
            o.insecure = true;
        } else if ((a == "--cafile" || a == "--script") && i + 1 < argc) {
            (a == "--cafile" ? o.cafile : o.script) = argv[++i];
        } else if (a.find('=') != std::string::npos) {
            o.fields.push_back(a);
        } else if (a.rfind("--", 0) == 0) {
            return Usage();
        } else {
            positional.push_back(a);
        }
    }
    // Exactly HOST and PORT are required, and --insecure with --cafile is refused.
    if (positional.size() != 2 || (o.insecure && !o.cafile.empty())) return Usage();
    o.host = positional[0];
    o.port = positional[1];

    std::string error;
    BaseMSGPtr open = cticlient::MakeOpenReq(o.fields, &error);
    if (!open) {
        fprintf(stderr, "parlo-client: %s\n", error.c_str());
        return 2;
    }
    // Frames are encoded and decoded with the version the OPEN_REQ asks for, and its IdleTimeout
    // sets the heartbeat period.
    const uint32_t version = open->GetUINT(elementid::VersionNumber);
    const uint32_t idleTimeout = open->GetUINT(elementid::IdleTimeout);
    std::vector<std::string> script;
    Session s;
    if (!o.script.empty()) {
        std::ifstream in(o.script);
        if (!in) {
            fprintf(stderr, "parlo-client: cannot read %s\n", o.script.c_str());
            return 2;
        }
        for (std::string line; std::getline(in, line);) script.push_back(line);
    }
    // The reader keeps the messages a wait line may take, from the first frame on.
    for (const std::string& line : script) {
        cticlient::WaitLine wait;
        std::string ignored;
        // Only the queue is made here; a wait line's parse error is reported when the script
        // reaches it.
        if (cticlient::IsWaitLine(line) && cticlient::ParseWaitLine(line, &wait, &ignored)) s.inbox[wait.type];
    }
    std::vector<uint8_t> openFrame = cticlient::EncodeFrame(*open, version, &error);
    if (openFrame.empty()) {
        fprintf(stderr, "parlo-client: %s\n", error.c_str());
        return 2;
    }

    // Every thread inherits the blocked signals; the main thread takes them with sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    // Blocked before any thread starts, so the reader and heartbeat threads inherit the mask and
    // these signals reach only sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a closed connection then fails instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    Connection c;
    if (!c.Open(o, &error)) {
        fprintf(stderr, "parlo-client: %s\n", error.c_str());
        return 1;
    }
    std::thread reader(ReaderLoop, std::ref(c), std::ref(s), version);
    // Shared by heartbeats, script requests and CLOSE_REQ across two threads, so atomic; the first
    // value taken is 2.
    std::atomic<uint32_t> invokeID{2};
    (void)c.Write(openFrame);

    // Heartbeats at a third of IdleTimeout (at least a second); none for 0xFFFFFFFF.
    std::mutex beatMutex;
    std::condition_variable beatCv;
    bool stopBeats = false;
    std::thread beater([&] {
        // No heartbeats for an IdleTimeout of 0 or 0xFFFFFFFF.
        if (idleTimeout == 0xFFFFFFFF || idleTimeout == 0) return;
        // E.g. IdleTimeout 30 gives 10000 ms, while IdleTimeout 2 gives 666, raised to 1000.
        const int64_t periodMs = std::max<int64_t>(1000, int64_t{idleTimeout} * 1000 / 3);
        std::unique_lock<std::mutex> lock(beatMutex);
        for (;;) {
            // Returns once stopBeats is set; each wait that runs out instead sends one
            // HEARTBEAT_REQ.
            if (plat::WaitUntil(beatCv, lock, plat::DeadlineAfterMs(periodMs), [&] { return stopBeats; })) return;
            BaseMSGPtr beat = catalog::CreateMessage(cticlient::MsgTypeByName("HEARTBEAT_REQ"));
            beat->SetUINT(elementid::InvokeID, invokeID++);
            std::string e;
            (void)c.Write(cticlient::EncodeFrame(*beat, version, &e));
        }
    });

    int exitCode = 0;
    bool interrupted = false;
    // Waits on the session's cv under its lock for at most ms and returns whether pred held.
    auto waitFor = [&](auto pred, int64_t ms) {
        std::unique_lock<std::mutex> lock(s.mutex);
        return plat::WaitUntil(s.cv, lock, plat::DeadlineAfterMs(ms), pred);
    };
    if (!script.empty()) {
        // The script runs only after OPEN_CONF; 30 s with no OPEN_CONF, refusal or end skips it.
        if (!waitFor([&] { return s.opened || s.refused || s.ended; }, 30000)) {
            fprintf(stderr, "parlo-client: no answer to OPEN_REQ within 30 s\n");
            exitCode = 1;
        } else if (!s.opened) {
            // Refused, or ended before opening: exit status 1 and no script lines are sent.
            exitCode = 1;
        } else {
            // The message the last wait took and the fields of it the next request copies.
            BaseMSGPtr carried;
            std::vector<std::string> carriedFields;
            for (const std::string& line : script) {
                if (cticlient::IsWaitLine(line)) {
                    cticlient::WaitLine wait;
                    if (!cticlient::ParseWaitLine(line, &wait, &error)) {
                        fprintf(stderr, "parlo-client: %s\n", error.c_str());
                        continue;
                    }
                    std::deque<BaseMSGPtr>& kept = s.inbox.at(wait.type);  // made before the reader started
                    carried.reset();  // a wait that takes nothing leaves the next request without copies
                    carriedFields.clear();
                    // A timeout skips only this wait; the script goes on with nothing carried.
                    if (!waitFor([&] { return !kept.empty() || s.ended; }, wait.timeoutMs)) {
                        fprintf(stderr, "parlo-client: no %s within %d ms\n", MsgTypeName(static_cast<int32_t>(wait.type)),
                                wait.timeoutMs);
                        continue;
                    }
                    // Retaken for the pop because waitFor released the lock; the queue can be
                    // empty here only when the stream ended.
                    std::lock_guard<std::mutex> lock(s.mutex);
                    if (kept.empty()) continue;
                    carried = std::move(kept.front());
                    kept.pop_front();
                    carriedFields = std::move(wait.fields);
                    continue;
                }
                // A null message with an empty error is skipped quietly; one with an error is
                // reported.
                BaseMSGPtr msg = cticlient::ParseScriptLine(line, &error);
                if (!msg) {
                    if (!error.empty()) fprintf(stderr, "parlo-client: %s\n", error.c_str());
                    continue;
                }
                if (carried && !carriedFields.empty() && !cticlient::CopyFields(*carried, *msg, carriedFields, &error))
                    fprintf(stderr, "parlo-client: %s\n", error.c_str());
                // The carried fields serve only the first request line that parses after the wait,
                // whether or not any copy succeeded.
                carried.reset();
                carriedFields.clear();
                // InvokeID comes from the counter only when the message has that field and the
                // line gave no value.
                if (msg->FindElement(elementid::InvokeID, 0, false) && !msg->Present(elementid::InvokeID))
                    msg->SetUINT(elementid::InvokeID, invokeID++);
                std::vector<uint8_t> frame = cticlient::EncodeFrame(*msg, version, &error);
                // A frame that does not encode is reported and not sent; the script goes on.
                if (frame.empty())
                    fprintf(stderr, "parlo-client: %s\n", error.c_str());
                else
                    (void)c.Write(frame);
            }
        }
    } else {
        // With no script, waits for SIGINT or SIGTERM, or for the reader's SIGUSR1 at the end of
        // the stream; a SIGUSR1 without ended set loops again.
        for (;;) {
            int sig = 0;
            sigwait(&signals, &sig);
            if (sig == SIGINT || sig == SIGTERM) {
                interrupted = true;
                break;
            }
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.ended) break;
        }
    }
    bool ended;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ended = s.ended;
        // The server ended the stream before the client asked for the close, or the client
        // dropped it for a frame it cannot take (its line is on stdout).
        if (ended) exitCode = 1;
        // A dropped stream's line is already on stdout, so nothing more is printed.
        if (ended && !s.dropped) {
            if (s.tls)
                fprintf(stderr, "parlo-client: %s:%s answers in TLS: add --tls\n", o.host.c_str(),
                        o.port.c_str());
            else if (s.opened)
                fprintf(stderr, "parlo-client: the server closed the connection\n");
            else if (!s.refused)
                // A TLS port closes on a plain request without a word.
                fprintf(stderr, "parlo-client: the server closed the connection before it answered OPEN_REQ%s\n",
                        o.tls ? "" : " (if this is the TLS port, add --tls)");
        }
    }
    // The close is sent only on a stream still open: after the script, or after SIGINT or SIGTERM.
    if (!ended) {
        BaseMSGPtr closeReq = catalog::CreateMessage(cticlient::MsgTypeByName("CLOSE_REQ"));
        closeReq->SetUINT(elementid::InvokeID, invokeID++);
        closeReq->SetUINT(elementid::Status, 0);
        (void)c.Write(cticlient::EncodeFrame(*closeReq, version, &error));
        bool unanswered = false;
        // Waits 10 s for CLOSE_CONF or the end; only an end without CLOSE_CONF sets status 1, and
        // if neither comes the status stays as it was.
        if (waitFor([&] { return s.closed || s.ended; }, 10000)) {
            std::lock_guard<std::mutex> lock(s.mutex);
            unanswered = !s.closed;
        }
        if (unanswered) {
            fprintf(stderr, "parlo-client: the server closed the connection before it answered CLOSE_REQ\n");
            exitCode = 1;
        }
    }
    {
        // The heartbeat thread is stopped and joined before the reader is shut down.
        std::lock_guard<std::mutex> lock(beatMutex);
        stopBeats = true;
    }
    beatCv.notify_all();
    beater.join();
    c.ShutdownRead();
    // Joined only after its read was shut, which ends its blocking read.
    reader.join();
    (void)interrupted;
    // 1 when OPEN_REQ went unanswered for 30 s, was refused, the stream ended early or CLOSE_REQ
    // went unanswered; otherwise 0.
    return exitCode;
}
