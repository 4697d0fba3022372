// Media streams and network recordings over the real application and client sessions: RTP
// at a device reported with the agent there (or the device alone), short RTP messages
// dropped, recording events on their call (ended and failed also on a cleared one), and the
// recorder's fields only from the private data the message carries.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ctimsg/messages/messages.h"
#include "nuvlib/emsinternal.h"
#include "parlo/app/cstaeventnumbers.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "tests/parlo/app/csta_app_fixture.h"

namespace {

using cstatest::AddDevice;
using cstatest::Bytes;
using cstatest::CSTAMessageBuilder;
using sesstest::Client;
using sesstest::Received;
using cstatest::Types;

// All RTP and recording messages in these tests come from this peripheral; TearDown removes its
// calls and agents so no case leaks into another test.
constexpr uint32_t kPeriph = 5000;
constexpr uint32_t kRTPStarted = 22, kRTPStopped = 23;
// Written into the recorder type and status words of the target info to stand for no value; the
// handler is expected to leave such fields out of the event.
constexpr uint32_t kNoValue = 0x7FFFFFFF;

// The RTP private message after its type word, written from the layout OPC sends: device,
// port, address, direction, then for started the media words and the CallID, for stopped
// the CallID. `cut` drops that many bytes from the end.
Bytes RTPMessage(uint32_t privateType, const std::string& device, uint32_t status, uint32_t callID, size_t cut = 0) {
    // Expected full sizes, per the traces below: 148 bytes for stopped and 168 for started, the
    // five media words adding 20.
    Bytes b;
    // The status goes into the device fields unchanged; the first test passes 1 for a device the
    // handler cannot match to an agent device.
    AddDevice(b, device, 0, status);
    opctest::Add32(b, 40000);            // ClientPort
    opctest::AddText(b, "10.0.0.7", 64);  // ClientAddress
    opctest::Add32(b, 1);                // Direction
    // Only started carries the media words: RTP type, bit rate, echo cancellation, packet size and
    // payload type, which the first test reads back as 2, 64000, 1, 20 and 18.
    if (privateType == kRTPStarted)
        for (uint32_t w : {2u, 64000u, 1u, 20u, 18u}) opctest::Add32(b, w);  // type .. payload type
    // Written last, so a cut of 4 removes exactly the CallID word, as in the "started without its
    // CallID" case.
    opctest::Add32(b, callID);
    // `cut` must not exceed the message length; 1 on a stopped message leaves 147 of its 148
    // bytes.
    b.resize(b.size() - cut);
    return b;
}

CSTAMessageBuilder RTP(uint32_t privateType, const std::string& device, uint32_t status = 0, size_t cut = 0) {
    // Every RTP message uses CallID 8100, which the tests expect back as ConnectionCallID.
    CSTAMessageBuilder m = cstatest::PrivateEvent(privateType, RTPMessage(privateType, device, status, 8100, cut));
    m.peripheralID = kPeriph;
    return m;
}

// A recording event of the call `callID` at `mainDevice`: the recording connection, the
// recording device and, for failed, its cause.
CSTAMessageBuilder Recording(uint16_t type, uint32_t callID, const std::string& mainDevice,
                             std::optional<uint32_t> cause = {}) {
    Bytes fields;
    // The connection names the call and the main device, which is how the handler finds the call;
    // an unknown callID such as 8299 makes it report "not found".
    opctest::AddConn(fields, callID, mainDevice, 0);
    // Recording device REC1 with device type 0, which the recording test expects back as
    // RecordingDeviceID and RecordingDeviceType.
    AddDevice(fields, "REC1", 0);
    // Only failed events pass a cause; the handler reports its low 16 bits as RecordFailureCause.
    if (cause) opctest::Add32(fields, *cause);
    CSTAMessageBuilder m = cstatest::Unsolicited(type, fields);
    m.peripheralID = kPeriph;
    m.callID = callID;
    m.strings[1] = mainDevice;
    return m;
}

// The target info's private data: six words, then nine strings; `strings` of them written.
struct TargetInfo {
    // The defaults are exactly what the "every field" case expects back: recording type 2, forking
    // type 1, recorder type 1, recorder status 2.
    uint32_t recordingType = 2, forkingType = 1, recorderType = 1, recorderStatus = 2;
    size_t strings = 9;
};
Bytes TargetInfoData(const TargetInfo& t) {
    Bytes b;
    // The first two words are fixed and are not checked by any case; the next four come from `t`
    // in this order.
    for (uint32_t w : {7u, 1u, t.recordingType, t.forkingType, t.recorderType, t.recorderStatus}) opctest::Add32(b, w);
    // Only the last seven strings are checked, as address, terminal, forking device, GUID,
    // cluster, URI and error text; "corr" and "x" fill the first two places.
    const char* texts[] = {"corr", "x", "10.1.1.1", "term1", "fork1", "guid-1", "cluster-1", "sip:rec@x", "no disk"};
    // Writes the first `strings` texts, so 7 leaves out the URI and the error text, which then
    // read as "(absent)".
    for (size_t i = 0; i < t.strings; ++i) opctest::AddString(b, texts[i]);
    return b;
}

// Maps a missing string element to "(absent)", so EXPECT_STREQ can assert absence and presence
// alike without a null pointer.
const char* Text(const Received& r, uint32_t element) {
    const char* s = r.msg->GetSTRING(element);
    return s != nullptr ? s : "(absent)";
}

bool Present(const Received& r, uint32_t element) {
    // Checks presence rather than value, so a recorder field left out is told apart from one
    // reported as 0, as in the "without URI and error text" case.
    const BaseElement* e = r.msg->FindElement(element, 0, false);
    return e != nullptr && e->IsPresent();
}

class MediaEventTest : public cstatest::CSTAAppTest {
protected:
    void SetUp() override {
        CSTAAppTest::SetUp();
        // Each test gets its own session on the fixture's port; SetUp stops the test if it cannot
        // be opened.
        client_ = std::make_unique<Client>(Port());
        ASSERT_GT(Open(*client_, "uii-media"), 0);
    }
    void TearDown() override {
        // The session is closed before the calls, agents and base fixture are torn down.
        client_.reset();
        // Restores the trace mask captured when the fixture was built, since some tests change it.
        EMSState().traceMask.store(mask_);
        Call::RemovePeripheralCalls(kPeriph);
        Agent::RemoveAgent(kPeriph, nullptr);
        CSTAAppTest::TearDown();
    }
    std::vector<Received> Play(const std::vector<CSTAMessageBuilder>& messages) {
        // All messages are injected before reading, then the client's messages are collected up to
        // the fence, so the result holds every event the messages produced, in order.
        for (const CSTAMessageBuilder& m : messages) Inject(m);
        return Until(*client_, Fence());
    }
    static CTICSTADevice* DeviceOf(const char* deviceID) {
        CSTAExtendedDeviceID id;
        // Copies the ID into the fixed-size field, truncated to fit and terminated.
        std::snprintf(id.deviceID, sizeof id.deviceID, "%s", deviceID);
        return FindOrCreateCTICSTADevice(kPeriph, &id, "", "test", false, true);
    }

    std::unique_ptr<Client> client_;
    const uint32_t mask_ = EMSState().traceMask.load();
};

// Both RTP events name the agent at the device; a device without an agent gives the device ID
// as the instrument; a device OPC does not identify is still reported, traced.
TEST_F(MediaEventTest, RTPNamesTheAgentAtTheDeviceOrTheDeviceAlone) {
    // The last three strings are what the first case expects as agent ID, extension and instrument
    // at device 6021.
    Agent* agent = new Agent(static_cast<int32_t>(kPeriph), 30, 21, 0, "1021", "6021", "7021", false);
    // Binding the agent to 6021 is what lets the RTP handler name the agent there; 6022 and 6023
    // have no agent.
    agent->SetDevice(DeviceOf("6021"));
    struct Case {
        const char* what;
        std::string device;
        uint32_t status;
        const char *agentID, *extension, *instrument;
        const char* trace;  // besides the event, or null
    };
    const Case cases[] = {
        {"an agent's device", "6021", 0, "1021", "6021", "7021", nullptr},
        {"a device without an agent", "6022", 0, "(absent)", "(absent)", "6022", nullptr},
        {"a device not identified", "6023", 1, "(absent)", "(absent)", "6023", "AgentDevice not found ***"},
    };
    for (const Case& k : cases) {
        for (const uint32_t privateType : {kRTPStarted, kRTPStopped}) {
            // Each of the three devices is played with both RTP kinds, six runs in all, each with
            // its own label in a failure.
            SCOPED_TRACE(std::string(k.what) + (privateType == kRTPStarted ? " started" : " stopped"));
            (void)srvtest::Events::Take();
            const auto got = Play({RTP(privateType, k.device, k.status)});
            // Exactly one event per RTP message, even for the device not identified, which is
            // traced but still reported.
            ASSERT_EQ(1u, got.size());
            const Received& e = got[0];
            EXPECT_EQ(privateType == kRTPStarted ? RTP_STARTED_EVENT : RTP_STOPPED_EVENT, e.type);
            EXPECT_EQ(kPeriph, e.msg->GetUINT(elementid::CTIPeripheralID));
            EXPECT_STREQ(k.device.c_str(), Text(e, elementid::ConnectionDeviceID));
            EXPECT_EQ(8100u, e.msg->GetUINT(elementid::ConnectionCallID));
            EXPECT_EQ(40000u, e.msg->GetUINT(elementid::ClientPort));
            EXPECT_STREQ("10.0.0.7", Text(e, elementid::ClientAddress));
            EXPECT_EQ(1u, e.msg->GetUSHORT(elementid::RTPDirection));
            EXPECT_STREQ(k.agentID, Text(e, elementid::AgentID));
            EXPECT_STREQ(k.extension, Text(e, elementid::AgentExtension));
            EXPECT_STREQ(k.instrument, Text(e, elementid::AgentInstrument));
            if (privateType == kRTPStarted) {
                EXPECT_EQ(2u, e.msg->GetUSHORT(elementid::RTPType));
                EXPECT_EQ(64000u, e.msg->GetUINT(elementid::BitRate));
                EXPECT_EQ(1u, e.msg->GetUSHORT(elementid::EchoCancellation));
                EXPECT_EQ(20u, e.msg->GetUINT(elementid::PacketSize));
                EXPECT_EQ(18u, e.msg->GetUSHORT(elementid::PayloadType));
            }
            // Only the unidentified device adds a trace line, under the handler name of the
            // message kind.
            if (k.trace != nullptr) {
                const std::string handler = privateType == kRTPStarted ? "ProcessRTPStartedInd" : "ProcessRTPStoppedInd";
                EXPECT_EQ(1u, Traced("*** " + handler + " - " + k.trace));
            }
        }
    }
}

// The device's monitors get the RTP events of that device too, beside the all-events
// sessions.
TEST_F(MediaEventTest, RTPReachesTheMonitorsOfItsDevice) {
    Client watcher(Port());
    // A second session that only gets events through the device monitor set up below.
    const int32_t watching = Open(watcher, "uii-watch", 0x08);
    ASSERT_GT(watching, 0);
    CTICSTAMonitor* monitor = CTICSTAMonitor::Alloc(CTICSTAMonitor::Device, watching, DeviceOf("6051"));
    // All bits set in the first mask, so the monitor passes every event of its device.
    monitor->SetMasks(0xFFFFFFFF, 0, 0);
    Inject(RTP(kRTPStarted, "6051"));
    // Device 6052 has no monitor, so only the all-events session should see this stopped event.
    Inject(RTP(kRTPStopped, "6052"));
    const std::string fence = Fence();
    // The all-events session gets both events; the watcher, read up to the same fence, gets only
    // the one at its monitored device.
    EXPECT_EQ((std::vector<uint32_t>{RTP_STARTED_EVENT, RTP_STOPPED_EVENT}), Types(Until(*client_, fence)));
    const auto watched = Until(watcher, fence);
    ASSERT_EQ(std::vector<uint32_t>{RTP_STARTED_EVENT}, Types(watched));
    EXPECT_STREQ("6051", Text(watched[0], elementid::ConnectionDeviceID));
    CTICSTAMonitor::Free(monitor);
}

// RTP lines go to the trace with trace bit 0x08 (or the call-state trace), not with 0x20.
TEST_F(MediaEventTest, RTPIsTracedUnderItsOwnTraceBit) {
    // Expected trace lines are matched as written, spacing included, so a change in either
    // handler's format changes the counts.
    const std::string started =
        "CSTA_PRIVATE (RTP_STARTED_IND) - (PID)=5000 DeviceID=6031 DeviceType=0CallID=8100 ClientPort=40000 "
        "ClientAddress=10.0.0.7Direction=";
    const std::string stopped =
        "CSTA_PRIVATE (RTP_STOPPED_IND) - (PID)=5000 DeviceID=6031 DeviceType=0CallID=8100 ClientPort=40000 "
        "ClientAddress=10.0.0.7 Direction=";
    struct Case {
        const char* what;
        uint32_t callState, traceMask;
        bool traced;
    };
    // Each case sets the call-state flag and the trace mask, then plays both RTP kinds; only the
    // started line is counted.
    for (const Case k : {Case{"0x20 only", 0, tracebit::TR_PROC_6, false}, Case{"0x08", 0, tracebit::TR_PROC_4, true},
                         Case{"call-state trace", 1, 0, true}}) {
        SCOPED_TRACE(k.what);
        // CallstateTrace stays set after the last case, which the stopped check below relies on
        // before it is reset.
        app_->CallstateTrace = k.callState;
        EMSState().traceMask.store(k.traceMask);
        (void)srvtest::Events::Take();
        // Both events are reported whatever the trace setting; tracing only decides the trace
        // line.
        EXPECT_EQ(2u, Play({RTP(kRTPStarted, "6031"), RTP(kRTPStopped, "6031")}).size());
        EXPECT_EQ(k.traced ? 1u : 0u, Traced(started));
    }
    (void)srvtest::Events::Take();
    // Runs with the last case's settings, call-state trace on and mask 0, so the stopped line must
    // be traced too.
    EXPECT_EQ(1u, Play({RTP(kRTPStopped, "6031")}).size());
    EXPECT_EQ(1u, Traced(stopped));
    // TearDown restores only the trace mask, so the call-state flag is reset here.
    app_->CallstateTrace = 0;
}

// An RTP message shorter than its fields is dropped with a trace and reads nothing OPC did not
// send; the next whole one is reported.
TEST_F(MediaEventTest, AShortRTPMessageIsDroppedAndTheNextOneServed) {
    struct Case {
        const char* what;
        CSTAMessageBuilder message;
        const char* trace;
    };
    // Each size in the traces follows from the full sizes 168 and 148 minus the cut; a bare
    // PrivateEvent has 0 bytes after its type.
    const Case cases[] = {
        {"started without its CallID", RTP(kRTPStarted, "6041", 0, 4),
         "*** ProcessRTPStartedInd - private message of 164 bytes, 168 expected ... ignored ***"},
        {"started cut inside the address", RTP(kRTPStarted, "6041", 0, 100),
         "*** ProcessRTPStartedInd - private message of 68 bytes, 168 expected ... ignored ***"},
        {"stopped one byte short", RTP(kRTPStopped, "6041", 0, 1),
         "*** ProcessRTPStoppedInd - private message of 147 bytes, 148 expected ... ignored ***"},
        {"stopped with nothing after its type", cstatest::PrivateEvent(kRTPStopped),
         "*** ProcessRTPStoppedInd - private message of 0 bytes, 148 expected ... ignored ***"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        (void)srvtest::Events::Take();
        // A dropped message produces no event at all for the client.
        EXPECT_TRUE(Play({k.message}).empty());
        EXPECT_EQ(1u, Traced(k.trace));
    }
    // Whole messages after the dropped ones are still reported, so a short message leaves the
    // handlers usable.
    EXPECT_EQ((std::vector<uint32_t>{RTP_STARTED_EVENT, RTP_STOPPED_EVENT}),
              Types(Play({RTP(kRTPStarted, "6041"), RTP(kRTPStopped, "6041")})));
}

// Recording events go on their call; once the call is cleared only ended and failed find it.
TEST_F(MediaEventTest, RecordingEventsFollowTheirCallEndedAndFailedAlsoOnceCleared) {
    // Call 8200 at device 5001 with a connection, so recording events for it find a call until it
    // is cleared.
    Call* call = Call::Alloc(kPeriph, 8200, 0, "5001", 30, 1, 0, 0, 0);
    CTICSTAConnection::Alloc(nullptr, call, 3, 1, 0, "5001", "test");
    struct Step {
        const char* what;
        CSTAMessageBuilder message;
        std::vector<uint32_t> events;
        const char* trace;  // or null
        uint16_t cause = 0;  // RecordFailureCause
    };
    // A CALL_CLEARED for the same call and device, played between the steps to clear the call.
    Bytes clearedFields;
    opctest::AddConn(clearedFields, 8200, "5001", 0);
    opctest::Add32(clearedFields, 0);   // LCS
    opctest::Add32(clearedFields, 16);  // cause
    CSTAMessageBuilder cleared = cstatest::Unsolicited(CSTAEventNumber("CSTA_CALL_CLEARED"), clearedFields);
    cleared.peripheralID = kPeriph;
    cleared.callID = 8200;
    cleared.strings[1] = "5001";
    // Order matters: the first two steps run on the live call, the rest after it is cleared, and
    // the last two on a call never allocated.
    const std::vector<Step> steps = {
        {"started", Recording(CSTAEventNumber("CSTA_RECORDING_STARTED_EVENT"), 8200, "5001"),
         {BEGIN_CALL_EVENT, NETWORK_RECORDING_STARTED_EVENT}, nullptr},
        {"failed", Recording(CSTAEventNumber("CSTA_RECORDING_FAILED_EVENT"), 8200, "5001", 0x10009), {NETWORK_RECORDING_FAILED_EVENT},
         nullptr, 9},  // the cause's low 16 bits
        {"call cleared", cleared, {}, nullptr},
        {"ended on the cleared call", Recording(CSTAEventNumber("CSTA_RECORDING_ENDED_EVENT"), 8200, "5001"),
         {NETWORK_RECORDING_ENDED_EVENT}, nullptr},
        {"failed on the cleared call", Recording(CSTAEventNumber("CSTA_RECORDING_FAILED_EVENT"), 8200, "5001", 3),
         {NETWORK_RECORDING_FAILED_EVENT}, nullptr, 3},
        {"started on the cleared call", Recording(CSTAEventNumber("CSTA_RECORDING_STARTED_EVENT"), 8200, "5001"), {},
         "*** ProcessRecordingStartedEvent - Periph 5000 CallID 8200.5001(s) not found ***"},
        {"target info on the cleared call", Recording(CSTAEventNumber("CSTA_RECORDING_TARGET_INFO_EVENT"), 8200, "5001"), {},
         "*** ProcessRecordingTargetInfoEvent - Periph 5000 CallID 8200.5001(s) not found ***"},
        {"ended on an unknown call", Recording(CSTAEventNumber("CSTA_RECORDING_ENDED_EVENT"), 8299, "5001"), {},
         "*** ProcessRecordingEndedEvent - Periph 5000 CallID 8299.5001(s) not found ***"},
        {"failed on an unknown call", Recording(CSTAEventNumber("CSTA_RECORDING_FAILED_EVENT"), 8299, "5001", 3), {},
         "*** ProcessRecordingFailedEvent - Periph 5000 CallID 8299.5001(s) not found ***"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        (void)srvtest::Events::Take();
        auto got = Play({s.message});
        // The clearing step is checked only by its effect; later steps rely on the call being
        // cleared, so the test stops if it is not.
        if (s.message.eventType == CSTAEventNumber("CSTA_CALL_CLEARED")) {
            ASSERT_TRUE(call->IsCleared());
            continue;
        }
        EXPECT_EQ(s.events, Types(got));
        if (s.trace != nullptr) {
            EXPECT_EQ(1u, Traced(s.trace));
        }
        // Steps with no events have only their trace to check.
        if (got.empty()) continue;
        // The last event is the recording event; for "started" it follows BEGIN_CALL_EVENT.
        const Received& e = got.back();
        EXPECT_EQ(kPeriph, e.msg->GetUINT(elementid::CTIPeripheralID));
        EXPECT_EQ(8200u, e.msg->GetUINT(elementid::ConnectionCallID));
        EXPECT_STREQ("5001", Text(e, elementid::ConnectionDeviceID));
        EXPECT_EQ(0u, e.msg->GetUSHORT(elementid::RecordingDeviceType));
        EXPECT_STREQ("REC1", Text(e, elementid::RecordingDeviceID));
        // `cause` is checked only on failed events; 9 for 0x10009, 3 for 3.
        if (e.type == NETWORK_RECORDING_FAILED_EVENT) {
            EXPECT_EQ(s.cause, e.msg->GetUSHORT(elementid::RecordFailureCause));
        }
    }
    EXPECT_TRUE(call->IsCleared());  // reporting changes no call
}

// The recorder's fields come from the private data as far as it goes: 0x7FFFFFFF and absent
// values are left out; without private data the event still goes, with the fields it
// requires empty, and nothing of an earlier message's private data.
TEST_F(MediaEventTest, TargetInfoCarriesOnlyTheRecorderFieldsThePrivateDataGives) {
    // A separate call, 8300, so this test is independent of the recording test's call.
    Call* call = Call::Alloc(kPeriph, 8300, 0, "5001", 30, 1, 0, 0, 0);
    CTICSTAConnection::Alloc(nullptr, call, 3, 1, 0, "5001", "test");
    (void)Play({Recording(CSTAEventNumber("CSTA_RECORDING_STARTED_EVENT"), 8300, "5001")});  // the call reported
    struct Case {
        const char* what;
        std::optional<TargetInfo> data;
        std::vector<std::pair<uint32_t, const char*>> texts;  // element, expected text
        std::optional<uint16_t> recorderType, recorderStatus;
        uint16_t recordingType, forkingType;
    };
    const auto all = [](const char* uri, const char* error) {
        return std::vector<std::pair<uint32_t, const char*>>{
            {elementid::RecorderAddress, "10.1.1.1"},    {elementid::TerminalName, "term1"},
            {elementid::MediaForkingDeviceName, "fork1"}, {elementid::ProtocolReferenceGUID, "guid-1"},
            {elementid::MediaForkingClusterID, "cluster-1"}, {elementid::RecorderURI, uri},
            {elementid::RecorderErrorMsg, error}};
    };
    // "no private data" comes after cases that had it, so it also shows that no field of an
    // earlier message's private data is carried over.
    const std::vector<Case> cases = {
        {"every field", TargetInfo{}, all("sip:rec@x", "no disk"), 1, 2, 2, 1},
        {"recorder type and status absent", TargetInfo{2, 1, kNoValue, kNoValue}, all("sip:rec@x", "no disk"), {}, {},
         2, 1},
        {"without URI and error text", TargetInfo{2, 1, 0, 0, 7}, all("(absent)", "(absent)"), 0, 0, 2, 1},
        {"no private data", std::nullopt,
         {{elementid::RecorderAddress, ""},
          {elementid::TerminalName, ""},
          {elementid::MediaForkingDeviceName, ""},
          {elementid::ProtocolReferenceGUID, ""},
          {elementid::MediaForkingClusterID, ""},
          {elementid::RecorderURI, "(absent)"},
          {elementid::RecorderErrorMsg, "(absent)"}},
         {}, {}, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CSTAMessageBuilder m = Recording(CSTAEventNumber("CSTA_RECORDING_TARGET_INFO_EVENT"), 8300, "5001");
        // Without data the builder's private data is left as built, and the event must still go
        // with the required strings empty.
        if (k.data) m.opc = TargetInfoData(*k.data);
        const auto got = Play({m});
        ASSERT_EQ(std::vector<uint32_t>{NETWORK_RECORDING_TARGET_INFO_EVENT}, Types(got));
        const Received& e = got[0];
        EXPECT_STREQ("REC1", Text(e, elementid::RecordingDeviceID));
        // The element ID is streamed on failure to tell which string did not match.
        for (const auto& [element, text] : k.texts) EXPECT_STREQ(text, Text(e, element)) << element;
        EXPECT_EQ(k.recordingType, e.msg->GetUSHORT(elementid::RecordingType));
        EXPECT_EQ(k.forkingType, e.msg->GetUSHORT(elementid::MediaForkingDeviceType));
        // Presence is checked for both cases; the value is compared only when one is expected.
        EXPECT_EQ(k.recorderType.has_value(), Present(e, elementid::RecorderType));
        EXPECT_EQ(k.recorderStatus.has_value(), Present(e, elementid::RecorderStatus));
        if (k.recorderType) {
            EXPECT_EQ(*k.recorderType, e.msg->GetUSHORT(elementid::RecorderType));
        }
        if (k.recorderStatus) {
            EXPECT_EQ(*k.recorderStatus, e.msg->GetUSHORT(elementid::RecorderStatus));
        }
    }
}

}  // namespace
