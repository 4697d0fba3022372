// parlo-load's request modes: every request kind encodes at version 24 on a session of its
// own, the command line refuses what it cannot run, and a run fails loudly when its requests
// are refused or answered under another InvokeID.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/msgclass.h"
#include "peers/client/cticlient.h"
#include "peers/client/loadrequest.h"
#include "platform/byteorder.h"
#include "tests/peers/client/loopback_peer.h"
#include "tests/support/run_command.h"

namespace parloload {
namespace {

// Each kind is built for session indexes 0 and 7, and each line must parse back into a message
// that encodes at version 24. The set of distinct lines then shows whether the text depends on the
// index.
TEST(RequestLines, EveryKindEncodesAndNamesItsSession) {
    RequestOptions o;
    o.port = 1;
    for (const char* kind : {"agent-stats", "call-data", "agent-state", "monitor", "register-vars"}) {
        SCOPED_TRACE(kind);
        std::set<std::string> lines;
        for (int index : {0, 7}) {
            const std::string line = RequestLine(o, kind, index);
            lines.insert(line);
            std::string error;
            BaseMSGPtr msg = cticlient::ParseScriptLine(line, &error);
            ASSERT_TRUE(msg) << error;
            EXPECT_FALSE(cticlient::EncodeFrame(*msg, 24, &error).empty()) << error;
            // Each kind needs a confirmation name that MsgTypeByName knows; an unknown name gives
            // 0.
            EXPECT_NE(0u, cticlient::MsgTypeByName(ConfirmationName(kind)));
        }
        // Registering variables names nothing of a session's own.
        EXPECT_EQ(std::string(kind) == "register-vars" ? 1u : 2u, lines.size());
    }
    std::string error;
    BaseMSGPtr data = cticlient::ParseScriptLine(RequestLine(o, "call-data", 0), &error);
    // CallVariable1 through CallVariable10 are reached as CallVariable1 + v, so the ten element
    // ids must be consecutive. Each must hold non-empty text in a call-data request.
    for (uint32_t v = 0; v < 10; ++v)
    {
        const char* text = data->GetSTRING(elementid::CallVariable1 + v);
        EXPECT_TRUE(text != nullptr && *text != '\0') << "call variable " << v + 1;
    }
    BaseMSGPtr stop = cticlient::ParseScriptLine(MonitorStopLine(), &error);
    ASSERT_TRUE(stop) << error;
    EXPECT_FALSE(cticlient::EncodeFrame(*stop, 24, &error).empty()) << error;
    // An unknown kind gives an empty line instead of a request.
    EXPECT_EQ("", RequestLine(o, "park", 0));
}

TEST(RequestOptionsLine, RefusesWhatItCannotRun) {
    RequestOptions o;
    o.mode = "requests";
    std::string error;
    // --requests takes a comma-separated list, kept in the order given.
    ASSERT_TRUE(ParseRequestOptions({"--port", "42027", "--requests", "monitor,register-vars", "--count", "10000",
                                     "--config-info", "0x04", "--rate", "100"},
                                    &o, &error))
        << error;
    EXPECT_EQ((std::vector<std::string>{"monitor", "register-vars"}), o.requests);
    EXPECT_EQ(10000, o.count);
    const std::vector<std::vector<std::string>> bad = {
        {"--sessions", "5"},  // no port
        {"--port", "1", "--sessions", "0"},
        {"--port", "1", "--sessions", "20001"},
        {"--port", "1", "--count", "0"},
        {"--port", "1", "--rate", "0"},
        {"--port", "1", "--duration", "-1"},
        {"--port", "1", "--requests", "register-vars,park"},
        {"--port", "1", "--bogus", "1"},
        {"--port"},
    };
    for (const auto& args : bad) {
        // A fresh RequestOptions for each bad case keeps values left by an earlier parse out of
        // the next one.
        RequestOptions x;
        std::string joined;
        for (const auto& w : args) joined += w + " ";
        EXPECT_FALSE(ParseRequestOptions(args, &x, &error)) << joined;
    }
    for (const char* mode : {"requests", "config-query", "user-message", "outstanding"}) EXPECT_TRUE(IsRequestMode(mode));
    EXPECT_FALSE(IsRequestMode("control"));
}

// One session's server: OPEN_CONF, then every request answered by `answer(invokeID)`.
class AnsweringPeer {
public:
    // Serves exactly one connection. The first complete frame, whatever its type, gets
    // testpeers::OpenConf(); every later frame gets answer_(its first four body bytes read as a
    // big-endian InvokeID).
    explicit AnsweringPeer(std::function<std::vector<uint8_t>(uint32_t)> answer) : answer_(std::move(answer)) {
        listen_ = testpeers::ListenOnLoopback(4, &port_);
        thread_ = std::thread([this] { Serve(); });
    }
    // Shutting down the listener wakes Serve's poll when no client came. A served connection ends
    // when the client closes it.
    ~AnsweringPeer() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    int Port() const { return port_; }

private:
    void Serve() {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) return;
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::vector<uint8_t> in;
        bool opened = false;
        for (;;) {
            uint8_t chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            in.insert(in.end(), chunk, chunk + n);
            // At least 12 bytes (the 8-byte header plus the InvokeID) and the whole frame must be
            // buffered. For example, 30 buffered bytes with a length field of 20 make one 28-byte
            // frame; the 2 left over wait for the next recv.
            while (in.size() >= 12 && in.size() >= 8 + plat::LoadBE32(in.data())) {
                const size_t length = 8 + plat::LoadBE32(in.data());
                const std::vector<uint8_t> reply =
                    opened ? answer_(plat::LoadBE32(in.data() + 8)) : testpeers::OpenConf();
                opened = true;
                if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length));
            }
        }
        ::close(fd);
    }

    std::function<std::vector<uint8_t>(uint32_t)> answer_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Builds a frame whose InvokeID is `invokeID`, with one more "Name=value" field from `second`,
// encoded at version 24.
std::vector<uint8_t> Answer(const std::string& type, uint32_t invokeID, const std::string& second) {
    BaseMSGPtr msg = catalog::CreateMessage(cticlient::MsgTypeByName(type));
    std::string error;
    EXPECT_TRUE(cticlient::SetField(*msg, "InvokeID=" + std::to_string(invokeID), &error)) << error;
    EXPECT_TRUE(cticlient::SetField(*msg, second, &error)) << error;
    return cticlient::EncodeFrame(*msg, 24, &error);
}

// The three cases are a refusal, an answer under a different InvokeID, and a correct answer. Only
// the last should exit 0; the other two must exit 1 and print the counters listed.
TEST(RequestRuns, FailLoudlyOnARefusalOrAnAnswerUnderAnotherInvokeID) {
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(uint32_t)> answer;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"refused", [](uint32_t id) { return Answer("FAILURE_CONF", id, "Status=12"); },
         {"register-vars (InvokeID 100) refused: FAILURE_CONF E_CTI_FUNCTION_NOT_AVAILABLE", "failures=12:1",
          "failed=1"}},
        {"another InvokeID", [](uint32_t id) { return Answer("REGISTER_VARIABLES_CONF", id + 1, "InvokeID=" + std::to_string(id + 1)); },
         {"answered=0", "stray=1", "unanswered=1", "failed=1"}},
        {"answered", [](uint32_t id) { return Answer("REGISTER_VARIABLES_CONF", id, "InvokeID=" + std::to_string(id)); },
         {"answers_by_type=REGISTER_VARIABLES_CONF:", "failures=none", "unanswered=0", "failed=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new peer because a peer serves only one connection.
        AnsweringPeer peer(c.answer);
        const testsupport::Ran ran = testsupport::RunCommand(
            std::string(PARLO_LOAD_BIN) + " requests --port " + std::to_string(peer.Port()) +
            " --sessions 1 --threads 1 --warmup 0 --duration 0.5 --requests register-vars 2>&1");
        EXPECT_EQ(std::string(c.name) == "answered" ? 0 : 1, ran.status) << ran.out;
        for (const std::string& text : c.said) EXPECT_NE(std::string::npos, ran.out.find(text)) << text << "\n" << ran.out;
    }
}

}  // namespace
}  // namespace parloload
