// Capture of one client's traffic: the file layout, the file name made from the ClientID,
// and the session layer's capture and client trace, switched from the lists or at open.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ctimsg/servicemask.h"
#include "parlo/session/capture.h"
#include "parlo/session/outfilter.h"
#include "tests/parlo/server/session_fixture.h"
#include "tests/parlo/session/capture_file.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"

namespace sesstest {
namespace {

namespace fs = std::filesystem;
using capturetest::CaptureFile;
using capturetest::FrameType;
using capturetest::ReadCapture;

// Encodes the message for version 24 with call-variable mask 0x3FF. These are the bytes a capture
// record of that message should hold. The buffer is MaxEncodedSize plus 8 spare bytes. Validation
// failure or a non-positive Encode result gives an empty string.
std::string Encoded(BaseMSG& msg) {
    std::vector<uint8_t> buffer(static_cast<size_t>(msg.MaxEncodedSize(24) + 8));
    if (msg.Validate(24) != 0) return "";
    const int n = msg.Encode(buffer.data(), static_cast<int>(buffer.size()), 24, 0x3FF, nullptr, 0);
    return std::string(reinterpret_cast<const char*>(buffer.data()), n > 0 ? static_cast<size_t>(n) : 0);
}

// Runs the test in a working directory of its own, with the capture directory in it.
class InTempDir {
public:
    // Remembers the current directory, moves into a fresh temporary one and creates "cticap"
    // there. The capture paths the session layer builds are relative to that directory.
    InTempDir() : old_(fs::current_path()) {
        fs::current_path(dir_.path());
        fs::create_directory("cticap");
    }
    // Restores the previous directory in the body, which runs before dir_ is destroyed. The
    // process therefore no longer stands in the temporary directory when it goes.
    ~InTempDir() { fs::current_path(old_); }

private:
    testsupport::TempDir dir_{"cap"};
    fs::path old_;
};

// ---------------------------------------------------------------- the object

class CaptureFileTest : public srvtest::ServerTest {
protected:
    // Every CaptureFileTest runs in a directory of its own with an empty cticap inside.
    InTempDir dir_;
};

// A capture opened and closed with nothing written is 28 bytes: the 20-byte header plus the 8-byte
// end stamp ReadCapture looks for. The start time in the header is nonzero.
TEST_F(CaptureFileTest, HeaderRecordsAndEndStamps) {
    {
        Capture empty(".", "cticap/empty.cap", 1048576);
        EXPECT_TRUE(empty.IsOpen());
    }
    CaptureFile f = ReadCapture("cticap/empty.cap");
    EXPECT_TRUE(f.valid && f.ended);
    EXPECT_EQ(f.size, 28u);
    EXPECT_GT(f.startTime, 0u);

    std::string frame(100, '\0');
    // Byte i is i*7, so a shifted, truncated or reordered payload cannot compare equal to the
    // original.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7);
    {
        Capture one(".", "cticap/one.cap", 1048576);
        one.WriteMessage(reinterpret_cast<const uint8_t*>(frame.data()), 100);
        // 20 header bytes plus one 124-byte record: a 16-byte record head, 100 payload bytes, then
        // 8 bytes of length and marker. The end stamp is not counted until the capture closes,
        // which is why the file size below is 28 + 124.
        EXPECT_EQ(one.BytesWritten(), 20u + 124u);
    }
    f = ReadCapture("cticap/one.cap");
    ASSERT_TRUE(f.valid && f.ended);
    EXPECT_EQ(f.size, 28u + 124u);
    ASSERT_EQ(f.frames.size(), 1u);
    EXPECT_EQ(f.frames[0], frame);
}

TEST_F(CaptureFileTest, RecordsFromTwoThreadsNeverInterleave) {
    constexpr int kEach = 400;
    {
        Capture capture(".", "cticap/two.cap", 1048576);
        // Each writer sends kEach frames of one fill byte and one length. Any interleaving would
        // either break ReadCapture's record layout or yield a frame mixing 'a' and 'b'.
        auto writer = [&capture](char fill, uint32_t length) {
            const std::string frame(length, fill);
            for (int i = 0; i < kEach; ++i) capture.WriteMessage(reinterpret_cast<const uint8_t*>(frame.data()), length);
        };
        std::thread a(writer, 'a', 900);
        std::thread b(writer, 'b', 37);
        a.join();
        b.join();
    }
    const CaptureFile f = ReadCapture("cticap/two.cap");
    ASSERT_TRUE(f.valid && f.ended);
    ASSERT_EQ(f.frames.size(), 2u * kEach);
    for (const std::string& frame : f.frames) {
        ASSERT_TRUE(frame == std::string(900, 'a') || frame == std::string(37, 'b'));
    }
}

TEST_F(CaptureFileTest, MissingDirectoriesAndUnopenableFiles) {
    // The directory it is given is made; a missing directory inside the path is not.
    {
        // The directory passed as the first argument is created, and an event says so.
        Capture made("capdir", "capdir/x.cap", 1000);
        EXPECT_TRUE(made.IsOpen());
    }
    EXPECT_TRUE(ReadCapture("capdir/x.cap").valid);
    // Removes the empty cticap so that the next path points into a missing directory.
    fs::remove("cticap");
    {
        Capture missing(".", "cticap/y.cap", 1000);
        EXPECT_FALSE(missing.IsOpen());
        const uint8_t frame[8] = {0, 0, 0, 0, 0, 0, 0, 5};
        // Writing to a capture that failed to open still creates nothing. The directory stays
        // absent, as checked below.
        missing.WriteMessage(frame, sizeof frame);
    }
    EXPECT_FALSE(fs::exists("cticap"));
    const auto events = srvtest::Events::Take();
    EXPECT_EQ(srvtest::Events::CountText(events, "Capture: successfully created directory capdir in current directory."), 1u);
    EXPECT_EQ(srvtest::Events::CountText(events, "Failed to create capture file cticap/y.cap"), 1u);
}

// Worked cases: each ".." becomes one '_' ("a...b" gives "a_.b", since the third dot stays). '/'
// and '\\' become '_', a leading '.' becomes '_', and control bytes and 0x7f become '_'. An empty
// ClientID yields "cticap/.cap".
TEST(CapturePath, TheClientIDCannotLeaveTheCaptureDirectory) {
    const struct {
        std::string clientID, path;
    } cases[] = {
        {"desk1", "cticap/desk1.cap"},
        {"", "cticap/.cap"},
        {"../../etc/passwd", "cticap/____etc_passwd.cap"},
        {"..", "cticap/_.cap"},
        {".hidden", "cticap/_hidden.cap"},
        {"a.b", "cticap/a.b.cap"},
        {"a...b", "cticap/a_.b.cap"},
        {"zone\\desk", "cticap/zone_desk.cap"},
        {std::string("a\nb\x7f", 4), "cticap/a_b_.cap"},
    };
    for (const auto& c : cases) EXPECT_EQ(SessionProtocol::CapturePath(c.clientID), c.path) << c.clientID;
    // A 1000-character ClientID is cut so that the whole path is exactly Capture::kMaxPath long
    // and still ends in ".cap".
    const std::string longest = SessionProtocol::CapturePath(std::string(1000, 'x'));
    EXPECT_EQ(longest.size(), Capture::kMaxPath);
    EXPECT_EQ(longest.substr(longest.size() - 4), ".cap");
}

// ---------------------------------------------------------------- the session layer

class SessionCaptureTest : public SessionTest {
protected:
    // Sends the OPEN_REQ and confirms it as the application would; the session's ID, or -1.
    int32_t Open(Client& c, OpenReqMSG& req) {
        // Sends the request and takes the frame the session layer queued for the application. It
        // builds the confirmation with CTIApplication::MakeOpenConf and passes it to ConfirmOpen
        // with the frame's stamp. Any failure, or a first reply other than OPEN_CONF, returns -1.
        if (!c.Send(req)) return -1;
        auto frame = TakeOpenRequest();
        if (!frame) return -1;
        const auto id = static_cast<int32_t>(frame->SessionID());
        BaseMSGPtr decoded = frame->TakeDecoded();
        BaseMSGPtr conf = CTIApplication::MakeOpenConf(*decoded);
        if (SessionProtocol::ConfirmOpen(id, *conf, frame->Stamp(), false) != 1) return -1;
        return c.Read().type == OPEN_CONF ? id : -1;
    }
    // One request/confirmation pair. In a captured session both directions become records.
    bool Heartbeat(Client& c, uint32_t invokeID) {
        HeartbeatReqMSG hb;
        hb.SetUINT(elementid::InvokeID, invokeID);
        return c.Send(hb) && c.Read().type == HEARTBEAT_CONF;
    }
    // Looks the session up while holding the master's session lock. 0xFFFFFFFF stands for an
    // unknown ID so it cannot be confused with a session that has no trace flags (0).
    uint32_t TraceFlags(int32_t id) {
        LockGuard<CTILockObject> hold(master_->SessionLock(), "test");
        SessionProtocol* s = SessionProtocol::FindSession(static_cast<uint32_t>(id));
        return s ? s->GetTraceFlags() : 0xFFFFFFFF;
    }
    bool Captured(int32_t id) {
        LockGuard<CTILockObject> hold(master_->SessionLock(), "test");
        SessionProtocol* s = SessionProtocol::FindSession(static_cast<uint32_t>(id));
        return s != nullptr && s->IsCaptured();
    }
    // Counts events whose ID and whole text both match.
    static size_t CountEvents(const std::vector<srvtest::Event>& events, uint32_t id, const std::string& text) {
        size_t n = 0;
        for (const auto& e : events)
            if (e.id == id && e.Text() == text) ++n;
        return n;
    }
    InTempDir dir_;
};

// The DEBUG service bit makes the session captured from its OPEN_REQ on. The file then holds five
// records in order: the request, OPEN_CONF, the heartbeat pair and the distributed FAILURE_EVENT.
TEST_F(SessionCaptureTest, DebugSessionIsCapturedFromItsOpenRequestOn) {
    OpenActive();
    Client c(Port());
    auto req = OpenReq(1, 30, 0x10 | servicemask::DEBUG, "debug1");
    const std::string sent = Encoded(*req);
    const int32_t id = Open(c, *req);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(Heartbeat(c, 2));
    EXPECT_TRUE(Captured(id));
    // A distributed event is recorded as the fan-out hands it over.
    FailureEventMSG notice;
    notice.SetUINT(elementid::Status, 17);
    ASSERT_EQ(0, notice.ValidateToSend(24));
    // A null target with distribution DistributeAllSessions sends the event to every session, this
    // one included.
    ASSERT_EQ(1, SessionProtocol::WriteMSG(nullptr, 0, notice, SessionProtocol::DistributeAllSessions));
    ASSERT_EQ(c.Read().type, static_cast<uint32_t>(FAILURE_EVENT));

    SessionProtocol::CaptureClient(id, false);
    EXPECT_FALSE(Captured(id));
    const CaptureFile f = ReadCapture("cticap/debug1.cap");
    ASSERT_TRUE(f.valid && f.ended);
    ASSERT_EQ(f.frames.size(), 5u);
    EXPECT_EQ(f.frames[0], sent) << "the OPEN_REQ as it came, once";
    EXPECT_EQ(FrameType(f.frames[1]), static_cast<uint32_t>(OPEN_CONF));
    EXPECT_EQ(FrameType(f.frames[2]), static_cast<uint32_t>(HEARTBEAT_REQ));
    EXPECT_EQ(FrameType(f.frames[3]), static_cast<uint32_t>(HEARTBEAT_CONF));
    EXPECT_EQ(f.frames[4], Encoded(notice));

    const auto events = srvtest::Events::Take();
    const std::string what = std::to_string(id) + "|debug1|cticap/debug1.cap";
    EXPECT_EQ(CountEvents(events, 0x212E0010, what), 1u);
    EXPECT_EQ(CountEvents(events, 0x212E0011, what), 1u);
    // Off again: nothing happens, nothing is reported.
    SessionProtocol::CaptureClient(id, false);
    EXPECT_EQ(CountEvents(srvtest::Events::Take(), 0x212E0011, what), 0u);
}

// A NEXT entry in the capture list is consumed by the first session to open, so only "first" is
// captured. Switching capture on again for it only reports that capture is already active, and
// records keep going to the same file.
TEST_F(SessionCaptureTest, CaptureListsNextSessionAndSecondSwitchOnKeepsTheFile) {
    OpenActive();
    std::string text;
    server_->SetClientCapture(Server::SelectNext, -1, nullptr, text);
    Client first(Port());
    const int32_t a = Open(first, *OpenReq(1, 30, 0x10, "first"));
    ASSERT_GT(a, 0);
    Client second(Port());
    const int32_t b = Open(second, *OpenReq(1, 30, 0x10, "second"));
    ASSERT_GT(b, 0);
    EXPECT_TRUE(Captured(a));
    EXPECT_FALSE(Captured(b));
    server_->SetClientCapture(Server::SelectShow, -1, nullptr, text);
    EXPECT_EQ(text, "") << "NEXT was used up";

    SessionProtocol::CaptureClient(a, true);
    EXPECT_EQ(srvtest::Events::CountText(srvtest::Events::Take(),
                                         "CTILink capture already active for session " + std::to_string(a) +
                                             " (first), file cticap/first.cap"),
              1u);
    ASSERT_TRUE(Heartbeat(first, 2));
    SessionProtocol::CaptureClient(a, false);
    const CaptureFile f = ReadCapture("cticap/first.cap");
    ASSERT_TRUE(f.valid && f.ended);
    EXPECT_EQ(f.frames.size(), 4u) << "OPEN_REQ, OPEN_CONF and the heartbeat pair in the first file";
    EXPECT_FALSE(fs::exists("cticap/second.cap"));
}

// Capture switched on before the OPEN_REQ names its file from the still-empty ClientID, so the
// file is "cticap/.cap", as CapturePath("") gives.
TEST_F(SessionCaptureTest, CaptureBeforeTheOpenRequestUsesTheEmptyClientID) {
    OpenActive();
    Client c(Port());
    // The connection is there before its OPEN_REQ: its agent extension is still empty.
    int32_t id = -1;
    // Polls until exactly one session with an empty agent extension exists and takes its ID.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        const auto ids = SessionProtocol::SessionIDsWithExtension("", 0);
        if (ids.size() == 1) id = ids[0];
        return id > 0;
    }));
    SessionProtocol::CaptureClient(id, true);
    ASSERT_EQ(Open(c, *OpenReq(1, 30, 0x10, "later")), id);
    SessionProtocol::CaptureClient(id, false);
    const CaptureFile f = ReadCapture("cticap/.cap");
    ASSERT_TRUE(f.valid && f.ended);
    ASSERT_EQ(f.frames.size(), 2u);
    // The OPEN_REQ that arrived after capture began appears once, not twice.
    EXPECT_EQ(FrameType(f.frames[0]), static_cast<uint32_t>(OPEN_REQ)) << "recorded once";
    EXPECT_EQ(FrameType(f.frames[1]), static_cast<uint32_t>(OPEN_CONF));
}

TEST_F(SessionCaptureTest, ExtensionEntriesSwitchOpenSessionsAndLeaveDebugSessionsCaptured) {
    OpenActive();
    auto agent = [](const char* clientID, uint32_t extraServices) {
        auto req = OpenReq(1, 30, servicemask::CLIENT_EVENTS | extraServices, clientID);
        req->SetSTRING(elementid::AgentExtension, "4001");
        return req;
    };
    Client plain(Port());
    const int32_t p = Open(plain, *agent("plain", 0));
    Client debug(Port());
    const int32_t d = Open(debug, *agent("debug", servicemask::DEBUG));
    Client other(Port());
    const int32_t o = Open(other, *OpenReq(1, 30, 0x10, "other"));
    ASSERT_GT(p, 0);
    ASSERT_GT(d, 0);
    ASSERT_GT(o, 0);

    std::string text;
    // Both lists get an entry for extension 4001. The two open sessions with that agent extension
    // are switched at once, and "other" is left alone.
    server_->SetClientCapture(Server::SelectExtension, -1, "4001", text);
    server_->SetClientTrace(Server::SelectExtension, -1, "4001", text);
    EXPECT_TRUE(Captured(p));
    EXPECT_TRUE(Captured(d));
    EXPECT_FALSE(Captured(o));
    EXPECT_EQ(TraceFlags(p), sessiontrace::kInput | sessiontrace::kOutput);
    EXPECT_EQ(TraceFlags(d), sessiontrace::kInput | sessiontrace::kOutput) << "the DEBUG bit spares capture only";
    EXPECT_EQ(TraceFlags(o), 0u);

    // The capture remove names the extension and the trace remove names none; both clear their
    // lists.
    server_->SetClientCapture(Server::SelectRemove, -1, "4001", text);
    server_->SetClientTrace(Server::SelectRemove, -1, nullptr, text);
    EXPECT_FALSE(Captured(p));
    EXPECT_TRUE(Captured(d)) << "captured since its open, whatever the lists say";
    EXPECT_EQ(TraceFlags(p), 0u);
    EXPECT_EQ(TraceFlags(d), 0u);
}

TEST_F(SessionCaptureTest, TraceListSelectsAnAgentSessionAtOpenAndTracesItsRequest) {
    OpenActive();
    std::string text;
    // OpenReq sessions are on peripheral 5000, as the dump test shows, so this entry matches
    // "agent1" at its open.
    server_->SetClientTrace(Server::SelectExtension, 5000, "4001", text);
    auto req = OpenReq(1, 30, servicemask::CLIENT_EVENTS, "agent1");
    req->SetSTRING(elementid::AgentExtension, "4001");
    Client c(Port());
    const int32_t id = Open(c, *req);
    ASSERT_GT(id, 0);
    EXPECT_EQ(TraceFlags(id), sessiontrace::kInput | sessiontrace::kOutput);
    // Counts trace events of this ID whose text names the client. The OPEN_REQ must be traced
    // exactly once.
    size_t traced = 0;
    for (const auto& e : srvtest::Events::Take())
        if (e.id == 0x212E000E && e.Text().find("ClientID:\"agent1\"") != std::string::npos) ++traced;
    EXPECT_EQ(traced, 1u) << "the OPEN_REQ's text, once";

    Client other(Port());
    auto elsewhere = OpenReq(1, 30, servicemask::CLIENT_EVENTS, "agent2");
    elsewhere->SetSTRING(elementid::AgentExtension, "4002");
    const int32_t o = Open(other, *elsewhere);
    ASSERT_GT(o, 0);
    EXPECT_EQ(TraceFlags(o), 0u);
}

TEST_F(SessionCaptureTest, SwitchingOffWhileTrafficFlowsLeavesWholeFiles) {
    OpenActive();
    Client c(Port());
    const int32_t id = Open(c, *OpenReq(1, 30, 0x10, "busy"));
    ASSERT_GT(id, 0);
    std::atomic<bool> stop{false};
    // Sends numbered heartbeats until told to stop or until one fails.
    std::thread traffic([&] {
        for (uint32_t i = 2; !stop.load(); ++i)
            if (!Heartbeat(c, i)) break;
    });
    // Thirty on/off rounds during live traffic. Every file read right after switching off must be
    // whole and closed, so closing never cuts a record.
    for (int round = 0; round < 30; ++round) {
        SessionProtocol::CaptureClient(id, true);
        SessionProtocol::CaptureClient(id, false);
        const CaptureFile f = ReadCapture("cticap/busy.cap");
        ASSERT_TRUE(f.valid && f.ended) << "round " << round;
    }
    stop = true;
    traffic.join();
}

TEST_F(SessionCaptureTest, DumpOfASessionAndOfAnUnknownOne) {
    OpenActive();
    Client c(Port());
    const int32_t id = Open(c, *OpenReq(7, 30, 0x10, "dumped"));
    ASSERT_GT(id, 0);
    std::string text;
    // An ID with no session writes no dump text.
    SessionProtocol::GetDumpData(id + 100, text);
    EXPECT_EQ(text, "");
    SessionProtocol::GetDumpData(id, text);
    // Prefix check through rfind at 0. The InvokeID 7 given to OpenReq shows as "0x7(7)", and the
    // peripheral and both client strings come from OpenReq's defaults.
    EXPECT_EQ(text.rfind("\nSessionProtocol:\n    m_State=sessionOpen   sm_SessionsNow=1\n"
                         "    m_ClientVersion=24   m_IdleTimeout=30   m_InvokeID=0x7(7)\n"
                         "    m_ServiceMask=0x10   m_CallMSGMask=0xffffffff   m_AgentStateMask=0x3fff\n"
                         "    m_PeripheralID=5000   m_ClientID=\"dumped\"   m_ClientSignature=\"dumped\"\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("    m_RegisteredVariables: NULL (all ECC variables)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("   m_WasOpened=True   m_ApplicationCloseSent=False\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    m_CloseStatus=0(E_CTI_NO_ERROR)   m_LastHeardFrom="), std::string::npos) << text;
    EXPECT_NE(text.find("\nTransportProtocol:\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace sesstest
