// parlo-client against a tiny in-test CTI peer that answers OPEN_REQ with OPEN_CONF,
// HEARTBEAT_REQ with HEARTBEAT_CONF and CLOSE_REQ with CLOSE_CONF, plain and over TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctimsg/messages/msgclass.h"
#include "peers/client/cticlient.h"
#include "platform/byteorder.h"
#include "tests/support/certificate.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace {

// Every poll, wait and child read in this file uses this as its timeout, so a client or peer that
// hangs fails the test after 20 seconds instead of blocking it forever.
constexpr int kBound = 20000;  // ms

// One accepted client, answered on its own thread.
class Peer {
public:
    // addr{} leaves sin_port zero, so bind gets a free loopback port from the kernel and
    // getsockname reads it back into `port`. The serving thread starts only after that, so a test
    // can pass `port` to the client right after construction. A non-null `tls` is not owned; Run
    // uses it to wrap the accepted connection.
    explicit Peer(SSL_CTX* tls = nullptr) : tls_(tls) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        EXPECT_EQ(0, listen(listener_, 4));
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // Both sockets are shut down before the join so that Run, blocked in poll or a read, sees its
    // socket end. SSL_free and close come after the join because Run's thread uses ssl_ and fd_
    // until it returns.
    ~Peer() {
        shutdown(listener_, SHUT_RDWR);
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        thread_.join();
        if (ssl_) SSL_free(ssl_);
        close(listener_);
        if (fd_ >= 0) close(fd_);
    }
    // Waits until `count` messages of `type` arrived.
    bool WaitFor(const std::string& type, size_t count = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate runs under mutex_, the lock Run holds while appending. It counts matches
        // over the whole list, so other message types in between do not matter. For example,
        // WaitFor("HEARTBEAT_REQ", 2) becomes true at the second heartbeat request. The result is
        // false if kBound passes first.
        return cv_.wait_for(lock, std::chrono::milliseconds(kBound), [&] {
            size_t n = 0;
            for (const auto& m : received) n += MsgTypeName(static_cast<int32_t>(m->GetMsgType())) == type;
            return n >= count;
        });
    }
    // A message of the peer's own, sent once the client's OPEN_REQ was answered (WaitFor it).
    void Send(const char* type, std::vector<std::string> words) { Answer(type, std::move(words)); }

    // Holds every decoded message from the client in arrival order, answered or not. The client
    // sends its OPEN_REQ first, so tests read that request at index 0.
    std::vector<BaseMSGPtr> received;  // read after WaitFor
    int port = 0;

private:
    // Loops until exactly n bytes are in `to`, since one recv or SSL_read may return fewer. Any
    // timeout, end of stream or error gives false, which ends Run.
    bool ReadAll(uint8_t* to, size_t n) {
        size_t done = 0;
        while (done < n) {
            pollfd p{fd_, POLLIN, 0};
            // OpenSSL can hold already decrypted bytes while the socket itself is empty. In that
            // case poll would wait out the whole bound, so poll is skipped whenever SSL_pending
            // reports buffered data.
            if (!(ssl_ && SSL_pending(ssl_)) && poll(&p, 1, kBound) <= 0) return false;
            const int got = ssl_ ? SSL_read(ssl_, to + done, static_cast<int>(n - done))
                                 : static_cast<int>(recv(fd_, to + done, n - done, 0));
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }
    // Each word is "Name=value" and sets one field; the message is then encoded at version 24. A
    // failed ASSERT returns from Answer without writing anything and marks the test failed.
    void Answer(const char* type, std::vector<std::string> words) {
        BaseMSGPtr msg = catalog::CreateMessage(cticlient::MsgTypeByName(type));
        std::string error;
        for (const auto& w : words) ASSERT_TRUE(cticlient::SetField(*msg, w, &error)) << error;
        const std::vector<uint8_t> frame = cticlient::EncodeFrame(*msg, 24, &error);
        ASSERT_FALSE(frame.empty()) << error;
        // The test thread (through Send) and Run's thread can both answer at once. This lock keeps
        // one frame's bytes from landing inside another's on the stream.
        std::lock_guard<std::mutex> lock(writeMutex_);
        if (ssl_)
            SSL_write(ssl_, frame.data(), static_cast<int>(frame.size()));
        else
            send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    // Serves a single client that must connect within kBound, doing the TLS handshake first when a
    // context was given. Each frame is an 8-byte header whose first four bytes give the body
    // length big-endian, then the body. For example, a length of 20 makes a 28-byte frame that is
    // decoded whole at version 24. Any read, size or decode failure ends the loop.
    void Run() {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, kBound) <= 0) return;
        fd_ = accept(listener_, nullptr, nullptr);
        if (fd_ < 0) return;
        if (tls_) {
            ssl_ = SSL_new(tls_);
            SSL_set_fd(ssl_, fd_);
            if (SSL_accept(ssl_) != 1) return;
        }
        for (;;) {
            uint8_t header[8];
            if (!ReadAll(header, 8)) return;
            const uint32_t length = plat::LoadBE32(header);
            // The length is checked against kMaxBody before the resize, so a corrupt header cannot
            // make the peer allocate an arbitrary amount.
            if (length > cticlient::kMaxBody) return;
            // The header stays at the front of the frame because Decode is given the whole frame,
            // not just the body.
            std::vector<uint8_t> frame(header, header + 8);
            frame.resize(8 + length);
            if (!ReadAll(frame.data() + 8, length)) return;
            BaseMSGPtr msg = BaseMSG::Decode(frame.data(), static_cast<int>(frame.size()), 24);
            if (!msg) return;
            const std::string type = MsgTypeName(static_cast<int32_t>(msg->GetMsgType()));
            // The answer echoes the request's InvokeID so the client can pair the confirmation
            // with its request.
            const std::string invoke = "InvokeID=" + std::to_string(msg->GetUINT(elementid::InvokeID));
            // Only these three request types get an answer. Every other type is just recorded
            // below, which is how the wait test sees the client's START_RECORDING_CONF.
            if (type == "OPEN_REQ")
                Answer("OPEN_CONF", {invoke, "ServiceMask=0x10", "MonitorID=0", "PGStatus=0", "CCTimestamp=0",
                                     "PeripheralOnline=1", "PeripheralType=0xFFFF", "CTIAgentState=0xFFFF",
                                     "DepartmentID=0", "SessionType=0"});
            else if (type == "HEARTBEAT_REQ")
                Answer("HEARTBEAT_CONF", {invoke});
            else if (type == "CLOSE_REQ")
                Answer("CLOSE_CONF", {invoke});
            {
                // Recording happens after the answer is written. So when WaitFor sees a request,
                // its confirmation has already gone to the client.
                std::lock_guard<std::mutex> lock(mutex_);
                received.push_back(std::move(msg));
            }
            cv_.notify_all();
        }
    }

    SSL_CTX* tls_;
    int listener_ = -1;
    // Stays -1 until accept succeeds; the destructor checks it before shutdown and close.
    int fd_ = -1;
    // Null on a plain connection; ReadAll and Answer pick SSL or plain socket calls by this alone.
    SSL* ssl_ = nullptr;
    std::thread thread_;
    std::mutex mutex_, writeMutex_;
    std::condition_variable cv_;
};

// parlo-client as a child process with its stdout on a pipe.
class Client {
public:
    // The child puts the pipe's write end on its stdout and runs PARLO_CLIENT_BIN with the given
    // args. The parent closes its copy of the write end, so the read end reaches end of file once
    // the child exits, and Line then returns "".
    explicit Client(std::vector<std::string> args) {
        int out[2];
        EXPECT_EQ(0, pipe(out));
        args.insert(args.begin(), PARLO_CLIENT_BIN);
        pid_ = testsupport::ForkChild([&] {
            dup2(out[1], 1);
            close(out[0]);
            std::vector<char*> argv;
            // argv points into the strings of `args`, which the lambda captures by reference. They
            // must stay alive until execv replaces the child.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // This is reached only if execv fails, so a missing binary shows up as this status
            // instead of running the test body twice.
            return 127;
        });
        close(out[1]);
        out_ = out[0];
    }
    // When Exit was never called, pid_ is still positive, and the child is killed and reaped so no
    // process outlives the test. Exit sets pid_ to -1, so this step is skipped after it.
    ~Client() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            (void)testsupport::WaitChild(pid_);
        }
        close(out_);
    }
    // The next output line, or "" at the end or after the bound.
    std::string Line() {
        // Bytes after the last newline stay in buffer_ for the next call. For example, reading
        // "A\nB" returns "A" and keeps "B" until more output arrives. A last line with no newline
        // before end of file is never returned.
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, kBound) <= 0) return "";
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            // A read of zero means the child closed its stdout, normally by exiting.
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Blocks until the child ends. A child ended by a signal gives -1, not the signal number, so a
    // SIGKILL never matches a real exit code.
    int Exit() {
        const int status = testsupport::WaitChild(pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Signal(int sig) { kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// rfind with position 0 only tries a match at the start, so this is a prefix test that does not
// scan the line.
bool StartsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

// The script starts with a comment and a blank line that the client must skip, so exactly one
// request is sent. The expected output is then OPEN_CONF, HEARTBEAT_CONF and CLOSE_CONF in that
// order, and the peer records three messages.
TEST(ParloClient, OpensWithCommandLineFieldsRunsTheScriptAndCloses) {
    testsupport::TempDir dir("client");
    {
        std::ofstream script(dir / "script.txt");
        script << "# a comment, then a blank line\n\nHEARTBEAT_REQ InvokeID=77\n";
    }
    Peer peer;
    Client client({"127.0.0.1", std::to_string(peer.port), "--script", (dir / "script.txt").string(),
                   "ServiceMask=0x10", "IdleTimeout=30", "ClientID=desk1", "ClientSignature=sig",
                   "AgentExtension=4001", "UniqueInstanceID=u-1"});
    const std::string open = client.Line();
    EXPECT_TRUE(StartsWith(open, "OPEN_CONF MsgType:OPEN_CONF")) << open;
    EXPECT_TRUE(StartsWith(client.Line(), "HEARTBEAT_CONF "));
    EXPECT_TRUE(StartsWith(client.Line(), "CLOSE_CONF "));
    EXPECT_EQ(0, client.Exit());
    // The client can exit as soon as CLOSE_CONF arrives, before the peer's thread records the
    // CLOSE_REQ. Waiting here covers that gap before received is read.
    ASSERT_TRUE(peer.WaitFor("CLOSE_REQ"));
    ASSERT_EQ(3u, peer.received.size());
    BaseMSG& req = *peer.received[0];
    EXPECT_EQ(3u, req.GetMsgType());
    // The version the client put in its OPEN_REQ matches the 24 the peer decodes and encodes at.
    EXPECT_EQ(24u, req.GetUINT(elementid::VersionNumber));
    EXPECT_EQ(0x10u, req.GetUINT(elementid::ServiceMask));
    EXPECT_EQ(30u, req.GetUINT(elementid::IdleTimeout));
    EXPECT_STREQ("desk1", req.GetSTRING(elementid::ClientID));
    EXPECT_STREQ("4001", req.GetSTRING(elementid::AgentExtension));
    EXPECT_STREQ("u-1", req.GetSTRING(elementid::UniqueInstanceID));
    // The InvokeID written in the script line reaches the peer unchanged in the second message.
    EXPECT_EQ(77u, peer.received[1]->GetUINT(elementid::InvokeID));
}

// A recording server's script: each wait takes the next request no earlier wait took (both
// may be there before the first wait), and the answer after it carries that request's
// InvokeID, and its ClientID where the wait names it.
TEST(ParloClient, WaitLinesAnswerEachReceivedRequestWithItsOwnFields) {
    testsupport::TempDir dir("clientwait");
    {
        std::ofstream script(dir / "script.txt");
        script << "wait START_RECORDING_REQ InvokeID\n"
                  "START_RECORDING_CONF SessionID=0 ServerData=1\n"
                  "wait START_RECORDING_REQ InvokeID ClientID timeout=20000\n"
                  "START_RECORDING_CONF SessionID=0 ServerData=2\n";
    }
    Peer peer;
    Client client({"127.0.0.1", std::to_string(peer.port), "--script", (dir / "script.txt").string()});
    // Send writes on the accepted socket, which exists only once the client has connected. The two
    // requests are sent back to back, so both may be queued before the script's first wait runs.
    ASSERT_TRUE(peer.WaitFor("OPEN_REQ"));
    // The ClientID is "desk" plus the invoke text from its fourth character on: "0x51" gives
    // "desk1" and "0x52" gives "desk2".
    for (const char* invoke : {"0x51", "0x52"})
        peer.Send("START_RECORDING_REQ",
                  {std::string("InvokeID=") + invoke, "ClientID=desk" + std::string(invoke).substr(3),
                   "CTIPeripheralID=5000", "ConnectionCallID=7", "ClientPort=0", "BitRate=0", "PacketSize=0",
                   "ConnectionDeviceIDType=0", "RTPDirection=0", "RTPType=0", "EchoCancellation=0", "PayloadType=0",
                   "ConnectionDeviceID=6001", "AgentInstrument=4001"});
    // After the last script line the client closes on its own, so its CLOSE_REQ marks that both
    // confirmations were sent.
    ASSERT_TRUE(peer.WaitFor("CLOSE_REQ"));
    EXPECT_EQ(0, client.Exit());
    std::vector<BaseMSG*> confs;
    for (const auto& m : peer.received)
        if (m->GetMsgType() == cticlient::MsgTypeByName("START_RECORDING_CONF")) confs.push_back(m.get());
    ASSERT_EQ(2u, confs.size());
    EXPECT_EQ(0x51u, confs[0]->GetUINT(elementid::InvokeID));
    EXPECT_EQ(1u, confs[0]->GetUINT(elementid::ServerData));
    // The first wait names only InvokeID, so its answer carries no ClientID, although the request
    // had one.
    EXPECT_FALSE(confs[0]->Present(elementid::ClientID));
    EXPECT_EQ(0x52u, confs[1]->GetUINT(elementid::InvokeID));
    EXPECT_EQ(2u, confs[1]->GetUINT(elementid::ServerData));
    EXPECT_STREQ("desk2", confs[1]->GetSTRING(elementid::ClientID));
}

TEST(ParloClient, HeartbeatsUntilSigintThenCloses) {
    Peer peer;
    Client client({"127.0.0.1", std::to_string(peer.port), "IdleTimeout=3"});
    // IdleTimeout=3 in the open request sets the heartbeat spacing the comment below works out.
    EXPECT_TRUE(StartsWith(client.Line(), "OPEN_CONF "));
    // A third of three seconds, rounded to the one-second floor: two beats come in time.
    ASSERT_TRUE(peer.WaitFor("HEARTBEAT_REQ", 2));
    // After SIGINT the client must still send CLOSE_REQ and exit 0.
    client.Signal(SIGINT);
    ASSERT_TRUE(peer.WaitFor("CLOSE_REQ"));
    EXPECT_EQ(0, client.Exit());
}

TEST(ParloClient, RefusesABadFieldBeforeConnecting) {
    // No Peer listens on port 1, so exit status 2 has to come from the field check, before any
    // connection is attempted.
    Client client({"127.0.0.1", "1", "NoSuchField=1"});
    EXPECT_EQ(2, client.Exit());
}

TEST(ParloClient, OpensOverTlsCheckingTheCertificate) {
    testsupport::TempDir dir("clienttls");
    const auto tls = testsupport::MakeCertificate(dir.path());
    ASSERT_TRUE(tls.made);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The server context takes the test-made certificate and key. The client is given that same
    // certificate file as its --cafile, so the handshake passes only if the client checks against
    // it.
    ASSERT_EQ(1, SSL_CTX_use_certificate_file(ctx, tls.cert.c_str(), SSL_FILETYPE_PEM));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, tls.key.c_str(), SSL_FILETYPE_PEM));
    {
        std::ofstream script(dir / "script.txt");
        // A script of one blank line sends no request, so the only output is the open and close
        // confirmations.
        script << "\n";
    }
    {
        // Peer and Client live in this inner scope so the peer's SSL object is freed before the
        // context it was made from.
        Peer peer(ctx);
        Client client({"127.0.0.1", std::to_string(peer.port), "--tls", "--cafile", tls.cert, "--script",
                       (dir / "script.txt").string()});
        EXPECT_TRUE(StartsWith(client.Line(), "OPEN_CONF "));
        EXPECT_TRUE(StartsWith(client.Line(), "CLOSE_CONF "));
        EXPECT_EQ(0, client.Exit());
    }
    SSL_CTX_free(ctx);
}

}  // namespace
