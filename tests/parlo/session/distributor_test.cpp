// The output side's per-recipient decisions: which lists a distribution walks, the event-mask,
// peripheral, standby and stopping filters, the agent-event change filter, the tailoring of
// one encoded frame per recipient, and the fan-out loop's copy/original rule.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ctimsg/basemsg.h"
#include "ctimsg/eccdefs.h"
#include "ctimsg/eccelement.h"
#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/msgtypes.h"
#include "parlo/session/distributor.h"
#include "parlo/session/fanout.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/session/outfilter.h"
#include "parlo/session/teamdirectory.h"
#include "parlo/session/transport.h"
#include "tests/ctimsg/trace_capture.h"
#include "tests/parlo/server/outmsg_fixture.h"
#include "tests/parlo/server/session_fixture.h"
#include "tests/support/wait.h"

namespace {

using E = RecipientList;

// ---- messages ----

// A valid CALL_DATA_UPDATE_EVENT on PeripheralID 5000 with all ten call variables, wrap-up
// data and two ECC scalars ("user.note" defined with 8 bytes, "user.acct" with 40).
std::unique_ptr<CallDataUpdateEventMSG> MakeCallEvent(const std::string& cv = "cv") {
    (void)AddECCVariableDefinition(1, "user.acct", 40, 0, 0);
    (void)AddECCVariableDefinition(2, "user.note", 8, 0, 0);
    // CallVariable1..10 hold cv followed by 1..10. With cv "caf\xe9", CallVariable1 is "caf\xe91",
    // which the UTF-8 tests read back. FillRequired fills the remaining mandatory elements so that
    // version-24 validation passes.
    auto msg = std::make_unique<CallDataUpdateEventMSG>(false, false);
    msg->SetUINT(elementid::CTIPeripheralID, 5000);
    msg->SetSTRING(elementid::ConnectionDeviceID, "1001");
    msg->SetSTRING(elementid::NewConnectionDeviceID, "1001");
    // Example: with cv "e5-", CallVariable1 is "e5-1" and CallVariable10 is "e5-10".
    for (int n = 0; n < 10; ++n)
        msg->SetSTRING(elementid::CallVariable1 + n, cv + std::to_string(n + 1));
    msg->SetSTRING(elementid::CallWrapupData, "wrap");
    EXPECT_EQ(msg->SetECC(elementid::ExpandedCallContxt, "user.acct", "A-1"), 0);
    EXPECT_EQ(msg->SetECC(elementid::ExpandedCallContxt, "user.note", "n"), 0);
    // Two named variables were set above and no arrays, so the counts are 2 and 0.
    msg->SetUSHORT(elementid::NumNamedVariables, 2);
    msg->SetUSHORT(elementid::NumNamedArrays, 0);
    outtest::FillRequired(*msg);
    EXPECT_EQ(msg->ValidateToSend(24), 0) << ElementName(static_cast<int32_t>(msg->GetFailingElement()));
    return msg;
}

// Encodes one frame at the given version with every call variable included. EncodeFrame must
// return 1.
std::unique_ptr<TransportMSG> Encode(BaseMSG& msg, uint32_t version = 24) {
    auto frame = std::make_unique<TransportMSG>();
    EXPECT_EQ(EncodeFrame(*frame, msg, version, ALL_CALL_VARIABLES, nullptr, 0), 1);
    return frame;
}

// Copies the frame's current bytes so that frames rewritten in place can be compared afterwards.
std::vector<uint8_t> Bytes(TransportMSG& frame) {
    return std::vector<uint8_t>(frame.Buffer(), frame.Buffer() + frame.Length());
}

// Decodes at the version the frame was made for and expects status 0. The result can still be
// null, so callers check it.
BaseMSGPtr Decode(TransportMSG& frame, uint32_t version) {
    BaseMSGPtr msg = BaseMSG::Decode(frame.Buffer(), frame.Length(), version);
    EXPECT_NE(msg, nullptr);
    if (msg) {
        EXPECT_EQ(msg->GetStatus(), 0u);
    }
    return msg;
}

// Returns "<absent>" when the ECC value is missing, so that a present but empty value can be told
// apart.
std::string ECCValue(BaseMSG& msg, const std::string& name) {
    std::string value;
    if (!msg.GetECC(elementid::ExpandedCallContxt, name, value)) return "<absent>";
    return value;
}

// ---- recipient choice ----

TEST(DistributionChoiceTest, ListsFollowTheDistributionTable) {
    // Index d is the distribution code, and each entry lists the recipient lists walked for it, in
    // order.
    const std::vector<std::vector<RecipientList>> expected = {
        {E::Explicit, E::AllEvents},  // 0 DistributeListAndAllEvents
        {E::AllEvents},               // 1 DistributeAllEvents
        {E::Explicit},                // 2 DistributeList
        {E::AllSessions},             // 3 DistributeAllSessions
        {E::ClientMonitor},           // 4
        {E::AllEvents, E::PeripheralMonitor},  // 5
        {E::Supervisor},              // 6
        {E::Server},                  // 7
        {E::WEXA},                    // 8
        {},                           // 9 DistributeNone
        {E::AllTaskEvents},           // 10
        {E::TaskMonitor},             // 11
    };
    for (int d = 0; d < static_cast<int>(expected.size()); ++d) {
        // Compared as vectors, so both the order and the count of lists must match.
        auto lists = DistributionLists(d);
        EXPECT_EQ(std::vector<RecipientList>(lists.begin(), lists.end()), expected[d]) << "distribution " << d;
    }
    // Codes outside 0..11 give no lists rather than failing.
    EXPECT_TRUE(DistributionLists(-1).empty());
    EXPECT_TRUE(DistributionLists(12).empty());
    // The service bit that places a session on each list. The explicit list has none, so it is 0.
    EXPECT_EQ(ServiceBitOfList(E::AllEvents), 0x10u);
    EXPECT_EQ(ServiceBitOfList(E::PeripheralMonitor), 0x20u);
    EXPECT_EQ(ServiceBitOfList(E::WEXA), 0x200u);
    EXPECT_EQ(ServiceBitOfList(E::TaskMonitor), 0x1000u);
    EXPECT_EQ(ServiceBitOfList(E::Explicit), 0u);
}

// ---- filters ----

TEST(EventMaskTest, CallEventsByTypeBitAgentEventsByStateBit) {
    const uint32_t delivered = ctitype::CallDeliveredEventMSG;
    // The bits are looked up, not written in. The ASSERTs make sure each case tests a real bit.
    const uint32_t deliveredBit = BaseMSG::GetCallEventMaskBit(static_cast<int32_t>(delivered));
    const uint32_t availableBit = BaseMSG::GetAgentStateMaskBit(3);
    ASSERT_NE(deliveredBit, 0u);
    ASSERT_NE(availableBit, 0u);
    struct Case {
        uint32_t callMask, stateMask, type;
        int32_t state;
        bool passes;
    } cases[] = {
        {deliveredBit, 0, delivered, kNoAgentState, true},
        {~deliveredBit, ~0u, delivered, kNoAgentState, false},
        {0, availableBit, ctitype::AgentStateEventMSG, 3, true},
        {~0u, ~availableBit, ctitype::AgentStateEventMSG, 3, false},
        {0, 0, ctitype::AgentStateEventMSG, kNoAgentState, true},  // state 9 has no bit
        {0, 0, ctitype::SystemEventMSG, kNoAgentState, true},      // other categories pass
        {0, 0, ctitype::BeginTaskEventMSG, kNoAgentState, true},   // task events pass too
    };
    for (const Case& c : cases) {
        RecipientView view;
        view.callMsgMask = c.callMask;
        view.agentStateMask = c.stateMask;
        EXPECT_EQ(PassesEventMasks(view, c.type, c.state), c.passes) << "type " << c.type;
    }
}

TEST(EventMaskTest, AgentStateEventFiltersByItsSkillGroupState) {
    // The distribution state of an agent-state event is its SkillGroupState. Any other class gives
    // kNoAgentState.
    AgentStateEventMSG msg;
    msg.SetUSHORT(elementid::SkillGroupState, 3);
    EXPECT_EQ(DistributionAgentState(msg), 3);
    CallClearedEventMSG other;
    EXPECT_EQ(DistributionAgentState(other), kNoAgentState);
}

TEST(SendFilterTest, PeripheralStandbyAndStoppingFilters) {
    auto call = MakeCallEvent();  // PeripheralID 5000
    FailureEventMSG failure;
    HeartbeatConfMSG heartbeat;
    ClientSessionClosedEventMSG closed;
    SystemEventMSG noPeripheral;
    struct Case {
        const char* what;
        uint32_t peripheral, version, services, state;
        BaseMSG* msg;
        bool stopping, passes;
    } cases[] = {
        {"bound to the event's peripheral", 5000, 24, 0x10, 2, call.get(), false, true},
        {"bound to another peripheral", 5001, 24, 0x10, 2, call.get(), false, false},
        {"bound to every peripheral", kAnyPeripheral, 24, 0x10, 2, call.get(), false, true},
        {"binding ignored below version 11", 5001, 10, 0x10, 2, call.get(), false, true},
        {"binding ignored without ALL_EVENTS", 5001, 24, 0x01, 2, call.get(), false, true},
        {"a class without PeripheralID passes", 5001, 24, 0x10, 2, &noPeripheral, false, true},
        {"standby gets FAILURE_EVENT", kAnyPeripheral, 24, 0x10, 6, &failure, false, true},
        {"standby gets no call event", kAnyPeripheral, 24, 0x10, 6, call.get(), false, false},
        {"stopping withholds FAILURE_EVENT", kAnyPeripheral, 24, 0x10, 2, &failure, true, false},
        {"stopping sends HEARTBEAT_CONF", kAnyPeripheral, 24, 0x10, 2, &heartbeat, true, true},
        {"stopping sends CLIENT_SESSION_CLOSED", kAnyPeripheral, 24, 0x10, 2, &closed, true, true},
    };
    // Each case changes one view field from the first row's values, so the row names which rule
    // decides it.
    for (const Case& c : cases) {
        RecipientView view;
        view.peripheralID = c.peripheral;
        view.version = c.version;
        view.serviceMask = c.services;
        view.state = c.state;
        EXPECT_EQ(PassesSendFilters(view, *c.msg, c.stopping), c.passes) << c.what;
    }
}

TEST(AgentEventFilterTest, RepeatsAreWithheldOnlyWhenNothingChanged) {
    // One agent's events in order; each row: SkillGroupState, AgentState, reason, availability,
    // the agent's current reason code, and whether the event counts as changed.
    struct Step {
        uint16_t sgState, state, reason;
        uint32_t availability;
        uint16_t current;
        bool changed;
    } steps[] = {
        {1, 1, 0, 0, 0, true},        // logout is always a change
        {3, 3, 0, 1, 0, true},        // new state
        {3, 3, 999, 1, 0, false},     // 999 repeating the state
        {3, 3, 7, 1, 7, false},       // same state, availability and reason
        {3, 3, 8, 1, 7, true},        // same state, other reason than the agent's
        {3, 3, 50020, 1, 50020, true},  // 50020 is always passed on
        {3, 3, 0, 2, 0, true},        // availability changed
        {2, 2, 999, 2, 0, true},      // 999 with a new state is a change
        {0, 0, 999, 2, 0, true},      // login always
    };
    AgentEventMemory memory;
    int i = 0;
    // The steps run in order because memory keeps the last state between calls.
    for (const Step& s : steps) {
        // The last argument is true when the event's reason differs from the agent's current
        // reason code. For the row {3,3,8,1,7} that is 7 != 8, so the event counts as changed.
        EXPECT_EQ(AgentEventChanged(memory, s.sgState, s.state, s.reason, s.availability, s.current != s.reason),
                  s.changed)
            << "step " << i;
        ++i;
    }
    // The final login step leaves the remembered state at 0.
    EXPECT_EQ(memory.lastState, 0);
}

// ---- tailoring ----

// The application's setting (the master's host) allows UTF-8 unless a test says otherwise.
class TailorTest : public srvtest::ServerTest {
protected:
    // Conversion reads the master's utf8 setting, so every TailorTest starts with it on. Tests
    // that need it off reset or replace master_.
    void SetUp() override {
        ServerTest::SetUp();
        master_ = std::make_unique<sesstest::TestMaster>();
        master_->utf8 = true;
    }
    void TearDown() override {
        // Drops the master before the fixture's own teardown.
        master_.reset();
        ServerTest::TearDown();
    }
    std::unique_ptr<sesstest::TestMaster> master_;
};

TEST_F(TailorTest, ReEncodesOnlyForWhatTheRecipientNeeds) {
    auto msg = MakeCallEvent();
    const ECCSelection none;
    // Registering every ECC name the message carries is the same as registering none, so that row
    // keeps the bytes unchanged.
    const ECCSelection both = {{1, "user.acct", 40, 0, 0}, {2, "user.note", 8, 0, 0}};
    const ECCSelection acctOnly = {{1, "user.acct", 40, 0, 0}};
    struct Case {
        const char* what;
        uint32_t version, cvMask;
        const ECCSelection* vars;
        bool changed, cv3, acct, note;
    } cases[] = {
        {"same version and masks", 24, 0x3FF, nullptr, false, true, true, true},
        {"older version", 15, 0x3FF, nullptr, true, true, true, true},
        {"mask 0x3FB hides CallVariable3", 24, 0x3FB, nullptr, true, false, true, true},
        {"empty registration hides every ECC variable", 24, 0x3FF, &none, true, true, false, false},
        {"registration of all names keeps the frame", 24, 0x3FF, &both, false, true, true, true},
        {"registration of one name", 24, 0x3FF, &acctOnly, true, true, true, false},
    };
    auto original = Encode(*msg);
    const auto originalBytes = Bytes(*original);
    for (const Case& c : cases) {
        // A fresh frame for every case, because tailoring rewrites the frame in place.
        auto frame = Encode(*msg);
        // The stamp starts at the encoding version 24. Tailoring must set it to the recipient's
        // version, as checked below.
        FrameStamp stamp{msg->GetMsgType(), 24, 0};
        ASSERT_EQ(TailorMessageForClient(*frame, stamp, c.version, *msg, c.cvMask, c.vars, 0, false, false), 1);
        EXPECT_EQ(Bytes(*frame) != originalBytes, c.changed) << c.what;
        EXPECT_EQ(stamp.version, c.version) << c.what;
        auto got = Decode(*frame, c.version);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->Present(elementid::CallVariable3) != 0, c.cv3) << c.what;
        // CallVariable4 is present in every case: 0x3FB clears only bit 2 (CallVariable3), and bit
        // 3 stays set.
        EXPECT_EQ(got->Present(elementid::CallVariable4) != 0, true) << c.what;
        EXPECT_EQ(ECCValue(*got, "user.acct") != "<absent>", c.acct) << c.what;
        EXPECT_EQ(ECCValue(*got, "user.note") != "<absent>", c.note) << c.what;
    }
}

TEST_F(TailorTest, MaskOnlyReEncodesCallCarryingTypes) {
    // CALL_DELIVERED_EVENT carries call variables but is not one of the call-carrying types
    // the mask is applied to, so an unmasked frame goes out at the same version.
    CallDeliveredEventMSG msg(false, false);
    msg.SetSTRING(elementid::ConnectionDeviceID, "1001");
    msg.SetSTRING(elementid::CallVariable3, "three");
    msg.SetUSHORT(elementid::EventCause, 0xFFFF);
    outtest::FillRequired(msg);
    ASSERT_EQ(msg.ValidateToSend(24), 0) << ElementName(static_cast<int32_t>(msg.GetFailingElement()));
    auto frame = Encode(msg);
    const auto before = Bytes(*frame);
    FrameStamp stamp{msg.GetMsgType(), 24, 0};
    // Even with CallVariable3 masked out, the bytes stay as encoded.
    ASSERT_EQ(TailorMessageForClient(*frame, stamp, 24, msg, 0x3FB, nullptr, 0, false, false), 1);
    EXPECT_EQ(Bytes(*frame), before);
}

TEST_F(TailorTest, TraceNamesTheReason) {
    ctimsgtest::TraceCapture capture;
    auto msg = MakeCallEvent();
    auto frame = Encode(*msg);
    FrameStamp stamp{msg->GetMsgType(), 24, 0};
    // The eighth argument true makes tailoring trace why it re-encodes. 0x3F3 clears bits 2 and 3,
    // and the trace names variable 3. The second call tailors the already rewritten frame for
    // version 20.
    ASSERT_EQ(TailorMessageForClient(*frame, stamp, 24, *msg, 0x3F3, nullptr, 0, true, false), 1);
    EXPECT_NE(capture.Take().find("TailorMessageForClient - reEncode message to mask variable 3"), std::string::npos);
    ASSERT_EQ(TailorMessageForClient(*frame, stamp, 20, *msg, 0x3FF, nullptr, 0, true, false), 1);
    EXPECT_NE(capture.Take().find("TailorMessageForClient - reEncode message for version 20"), std::string::npos);
}

TEST_F(TailorTest, TressikClientGetsUTF8AndTheMessageKeepsItsText) {
    auto msg = MakeCallEvent("caf\xe9");
    EXPECT_EQ(msg->SetECC(elementid::ExpandedCallContxt, "user.acct", "Z\xfcrich"), 0);
    msg->SetSTRING(elementid::CallWrapupData, "fa\xe7" "ade");
    ASSERT_EQ(msg->ValidateToSend(24), 0);
    auto plain = Encode(*msg);

    auto frame = Encode(*msg);
    FrameStamp stamp{msg->GetMsgType(), 24, 0};
    // The last argument true asks for UTF-8. Each local byte \xe9 becomes the two bytes \xc3\xa9
    // in the frame, and plain ASCII such as "n" is unchanged.
    ASSERT_EQ(TailorMessageForClient(*frame, stamp, 24, *msg, 0x3FF, nullptr, 0, false, true), 1);
    auto got = Decode(*frame, 24);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->GetSTRING(elementid::CallVariable1), "caf\xc3\xa9" "1");
    EXPECT_STREQ(got->GetSTRING(elementid::CallWrapupData), "fa\xc3\xa7" "ade");
    EXPECT_EQ(ECCValue(*got, "user.acct"), "Z\xc3\xbcrich");
    EXPECT_EQ(ECCValue(*got, "user.note"), "n");

    // The shared message is back to its own bytes for the next recipient.
    EXPECT_STREQ(msg->GetSTRING(elementid::CallVariable1), "caf\xe9" "1");
    EXPECT_STREQ(msg->GetSTRING(elementid::CallWrapupData), "fa\xe7" "ade");
    EXPECT_EQ(ECCValue(*msg, "user.acct"), "Z\xfcrich");
    // Re-encoding the restored message reproduces the untailored bytes exactly.
    auto next = Encode(*msg);
    EXPECT_EQ(Bytes(*next), Bytes(*plain));
}

TEST_F(TailorTest, NoConversionWhenTheApplicationDisablesIt) {
    // With no master, the UTF-8 request is ignored and the frame is untouched.
    master_.reset();  // no application: no conversion
    auto msg0 = MakeCallEvent("caf\xe9");
    auto frame0 = Encode(*msg0);
    const auto before0 = Bytes(*frame0);
    FrameStamp stamp0{msg0->GetMsgType(), 24, 0};
    ASSERT_EQ(TailorMessageForClient(*frame0, stamp0, 24, *msg0, 0x3FF, nullptr, 0, false, true), 1);
    EXPECT_EQ(Bytes(*frame0), before0);
    master_ = std::make_unique<sesstest::TestMaster>();
    // A master with utf8 off likewise leaves the frame as encoded.
    master_->utf8 = false;
    auto msg = MakeCallEvent("caf\xe9");
    auto frame = Encode(*msg);
    const auto before = Bytes(*frame);
    FrameStamp stamp{msg->GetMsgType(), 24, 0};
    ASSERT_EQ(TailorMessageForClient(*frame, stamp, 24, *msg, 0x3FF, nullptr, 0, false, true), 1);
    EXPECT_EQ(Bytes(*frame), before);
}

TEST_F(TailorTest, ConvertedCallVariableIsCutToItsFieldAtACharacterBoundary) {
    auto msg = MakeCallEvent();
    // 40 bytes in the local code page, 79 in UTF-8: the field keeps 40, and the 40th byte
    // would split a character, so 39 go out.
    msg->SetSTRING(elementid::CallVariable2, "x" + std::string(39, '\xe9'));
    ASSERT_EQ(msg->ValidateToSend(24), 0);
    auto frame = Encode(*msg);
    FrameStamp stamp{msg->GetMsgType(), 24, 0};
    ASSERT_EQ(TailorMessageForClient(*frame, stamp, 24, *msg, 0x3FF, nullptr, 0, false, true), 1);
    auto got = Decode(*frame, 24);
    ASSERT_NE(got, nullptr);
    // 1 + 19 × 2 = 39 bytes, the longest whole-character prefix that fits the 40-byte field.
    std::string expected = "x";
    for (int i = 0; i < 19; ++i) expected += "\xc3\xa9";
    EXPECT_EQ(std::string(got->GetSTRING(elementid::CallVariable2)), expected);
}

TEST_F(TailorTest, ConvertedECCValueIsCutToItsDefinedLengthAtACharacterBoundary) {
    ctimsgtest::TraceCapture capture;
    auto msg = MakeCallEvent();
    // "user.note" holds 8 bytes: seven 'e' with an acute accent are 14 bytes in UTF-8.
    EXPECT_EQ(msg->SetECC(elementid::ExpandedCallContxt, "user.note", "\xe9\xe9\xe9\xe9\xe9\xe9\xe9"), 0);
    ASSERT_EQ(msg->ValidateToSend(24), 0);
    auto frame = Encode(*msg);
    FrameStamp stamp{msg->GetMsgType(), 24, 0};
    ASSERT_EQ(TailorMessageForClient(*frame, stamp, 24, *msg, 0x3FF, nullptr, 0, false, true), 1);
    auto got = Decode(*frame, 24);
    ASSERT_NE(got, nullptr);
    // Eight bytes take exactly four two-byte characters, so the last three are dropped and the
    // truncation is traced.
    EXPECT_EQ(ECCValue(*got, "user.note"), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
    EXPECT_NE(capture.Take().find("SessionMSG::ConvertNameValueListToUF8 : Truncating ECC variable"),
              std::string::npos);
    // The message's own value stays in the local code page.
    EXPECT_EQ(ECCValue(*msg, "user.note"), "\xe9\xe9\xe9\xe9\xe9\xe9\xe9");
}

// ---- the fan-out loop ----

class RecordingSink : public FanoutSink {
public:
    // What each send delivered. The bytes are copied at send time, and frame is kept only so its
    // address can be compared with the original's.
    struct Sent {
        uint32_t sessionID;
        const TransportMSG* frame;
        std::vector<uint8_t> bytes;
        uint32_t version;
    };
    // Counts every copy attempt, failed ones included. With failCopies set it returns null to
    // simulate a failed copy.
    std::unique_ptr<TransportMSG> CopyFrame(const TransportMSG& frame) override {
        ++copies;
        if (failCopies) return nullptr;
        auto copy = std::make_unique<TransportMSG>();
        EXPECT_EQ(copy->InitBuffer(frame.Length(), const_cast<TransportMSG&>(frame).Buffer()), 1);
        return copy;
    }
    // Rewrites the frame in place with the re-encoded bytes.
    int ReplaceFrame(TransportMSG& frame, const uint8_t* data, int32_t length, uint32_t) override {
        return frame.InitBuffer(length, data);
    }
    void SendFrame(const Candidate& to, std::unique_ptr<TransportMSG> frame, const FrameStamp& stamp,
                   BaseMSG&) override {
        // The frame is owned by the parameter and freed when SendFrame returns, so its bytes are
        // copied here.
        sent.push_back({to.view.sessionID, frame.get(), Bytes(*frame), stamp.version});
    }
    // As the distributor's sinks: traced, and the next recipient's turn.
    bool RecipientFailed(const Candidate& to, bool copying) override { return TraceRecipientFailure(to, copying); }
    int copies = 0;
    bool failCopies = false;
    std::vector<Sent> sent;
};

// An all-ones call-message mask keeps the event-mask filter from withholding anything, so only
// version, list and tressik drive the outcome.
Candidate Make(uint32_t id, uint32_t version, bool fromAllEvents = true, bool tressik = false) {
    Candidate c;
    c.view.sessionID = id;
    c.view.version = version;
    c.view.callMsgMask = ~0u;
    c.view.tressik = tressik;
    c.fromAllEvents = fromAllEvents;
    return c;
}

// Three candidates: the first two get copies (two CopyFrame calls) and the last takes the original
// frame by address. Only the version-15 copy is re-encoded. FanOut returns the number of sends, 3.
TEST(FanOutTest, CopiesForAllButTheLastCandidateWhichTakesTheOriginal) {
    auto msg = MakeCallEvent();
    auto frame = Encode(*msg);
    const TransportMSG* original = frame.get();
    const auto originalBytes = Bytes(*frame);
    const std::vector<Candidate> candidates = {Make(1, 24), Make(2, 15), Make(3, 24)};
    RecordingSink sink;
    EXPECT_EQ(FanOut(std::move(frame), {msg->GetMsgType(), 24, 0}, *msg, candidates, false, sink), 3);
    ASSERT_EQ(sink.sent.size(), 3u);
    EXPECT_EQ(sink.copies, 2);
    EXPECT_EQ(sink.sent[2].frame, original);
    EXPECT_EQ(sink.sent[0].bytes, originalBytes);
    EXPECT_NE(sink.sent[1].bytes, originalBytes);  // the version-15 one is re-encoded
    EXPECT_EQ(sink.sent[1].version, 15u);
    EXPECT_EQ(sink.sent[2].bytes, originalBytes);
}

// The version-20 candidate is below the message's minimum and is skipped. It was last, so both
// earlier candidates took copies and the original went to nobody.
TEST(FanOutTest, MinimumVersionGatesAndASkippedLastCandidateDropsTheOriginal) {
    StandbyActiveEventMSG msg;  // from version 24
    ASSERT_EQ(msg.ValidateToSend(24), 0);
    auto frame = Encode(msg);
    const std::vector<Candidate> candidates = {Make(1, 24), Make(2, 24), Make(3, 20)};
    RecordingSink sink;
    EXPECT_EQ(FanOut(std::move(frame), {msg.GetMsgType(), 24, 0}, msg, candidates, false, sink), 2);
    ASSERT_EQ(sink.sent.size(), 2u);
    EXPECT_EQ(sink.sent[0].sessionID, 1u);
    EXPECT_EQ(sink.sent[1].sessionID, 2u);
    EXPECT_EQ(sink.copies, 2);  // both got copies; the original was freed (ASan checks the leak)
}

// Every copy fails, so the first candidate, which needs a copy, is skipped and traced.
// RecipientFailed hands the turn on, and the last candidate takes the original, making one send.
TEST(FanOutTest, AFailedCopySkipsOnlyThatRecipient) {
    ctimsgtest::TraceCapture capture;
    auto msg = MakeCallEvent();
    auto frame = Encode(*msg);
    const std::vector<Candidate> candidates = {Make(1, 24), Make(2, 24)};
    RecordingSink sink;
    sink.failCopies = true;
    EXPECT_EQ(FanOut(std::move(frame), {msg->GetMsgType(), 24, 0}, *msg, candidates, false, sink), 1);
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0].sessionID, 2u);
    EXPECT_NE(capture.Take().find("SessionProtocol::WriteMSG: msgP not found"), std::string::npos);
}

// Only candidate 1 is both tressik and from the all-events list, so only its bytes are converted.
// The other two go out as encoded.
TEST_F(TailorTest, UTF8OnlyForTressikClientsOfTheAllEventsList) {
    auto msg = MakeCallEvent("caf\xe9");
    auto frame = Encode(*msg);
    const auto originalBytes = Bytes(*frame);
    const std::vector<Candidate> candidates = {
        Make(1, 24, /*fromAllEvents=*/true, /*tressik=*/true),
        Make(2, 24, /*fromAllEvents=*/false, /*tressik=*/true),
        Make(3, 24, /*fromAllEvents=*/true, /*tressik=*/false),
    };
    RecordingSink sink;
    EXPECT_EQ(FanOut(std::move(frame), {msg->GetMsgType(), 24, 0}, *msg, candidates, false, sink), 3);
    ASSERT_EQ(sink.sent.size(), 3u);
    EXPECT_NE(sink.sent[0].bytes, originalBytes);
    EXPECT_EQ(sink.sent[1].bytes, originalBytes);
    EXPECT_EQ(sink.sent[2].bytes, originalBytes);
}

}  // namespace

// ---- the distributor over real sessions ----

namespace {

using sesstest::Client;
using sesstest::OpenReq;
using sesstest::Received;

class DistributorTest : public sesstest::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // Conversion depends on the master's utf8 setting, so it is switched on for the tressik
        // recipients here.
        master_->utf8 = true;
    }
    // Opens c with the request; the session's ID.
    int32_t Open(Client& c, std::unique_ptr<OpenReqMSG> req, uint32_t version = 24) {
        if (!c.Send(*req, version)) {
            ADD_FAILURE() << "OPEN_REQ not sent: " << req->GetStatus() << " " << ElementName(static_cast<int32_t>(req->GetFailingElement()));
            return -1;
        }
        auto frame = TakeInput();
        if (!frame || frame->GetType() != OPEN_REQ) return -2;
        const auto id = static_cast<int32_t>(frame->SessionID());
        BaseMSGPtr decoded = frame->TakeDecoded();
        if (!decoded) return -3;
        BaseMSGPtr conf = CTIApplication::MakeOpenConf(*decoded);
        if (SessionProtocol::ConfirmOpen(id, *conf, frame->Stamp(), false) != 1) return -1;
        return c.Read(version).type == 4 ? id : -1;
    }
    void OpenActiveWithQueueLimit(int limit) {
        // Set before OpenActive, so the queue limit is in place when the sessions open.
        registry_->SetDynamic(CTIRegistry::MaxQueueAllEventClient, limit);
        OpenActive();
    }
    // Opens an ALL_EVENTS session on `stalled`, whose small receive buffer fills soon once
    // the test stops reading it, and one on `reader`; the stalled session's ID, or -1.
    int32_t OpenStalledAndReader(Client& stalled, Client& reader) {
        const int small = 4096;
        // A 4096-byte receive buffer set before any traffic makes the stalled client's socket fill
        // soon once nobody reads it.
        if (setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0) {
            ADD_FAILURE() << "SO_RCVBUF not set";
            return -1;
        }
        const int32_t stalledID = Open(stalled, Req(0x10, "stalled"));
        if (stalledID <= 0 || Open(reader, Req(0x10, "reader")) <= 0) return -1;
        return stalledID;
    }
    static std::unique_ptr<OpenReqMSG> Req(uint32_t services, const char* clientID, uint32_t version = 24) {
        auto req = OpenReq(1, 30, services, clientID, version);
        // Older clients know fewer call events: ask for the one these tests send.
        if (version < 24) req->SetUINT(elementid::CallMsgMask, BaseMSG::GetCallEventMaskBit(25));
        return req;
    }
};

// One event through four all-events recipients. The tressik client gets UTF-8, the version-15
// client keeps the local text, the masked client loses CallVariable3, and the plain one gets the
// frame unchanged.
TEST_F(DistributorTest, EachRecipientGetsTheFrameItsVersionMasksAndCharacterSetCall) {
    OpenActive();
    Client tressik(Port()), old(Port()), masked(Port()), plain(Port());
    auto req = Req(0x10, "tressik");
    req->SetSTRING(elementid::ClientSignature, "Tressik");
    ASSERT_GT(Open(tressik, std::move(req)), 0);
    ASSERT_GT(Open(old, Req(0x10, "old", 15), 15), 0);
    const int32_t maskedID = Open(masked, Req(0x10, "masked"));
    ASSERT_GT(maskedID, 0);
    // 0x3FB clears bit 2, which is CallVariable3.
    ASSERT_EQ(1, SessionProtocol::SetRegisteredCallVars(maskedID, 0x3FB));
    ASSERT_GT(Open(plain, Req(0x10, "plain")), 0);

    auto msg = MakeCallEvent("caf\xe9");
    ASSERT_EQ(1, SessionProtocol::WriteMSG(nullptr, 0, *msg, SessionProtocol::DistributeAllEvents));

    Received got = tressik.Read();
    ASSERT_EQ(25u, got.type);
    EXPECT_STREQ(got.msg->GetSTRING(elementid::CallVariable1), "caf\xc3\xa9" "1");
    got = old.Read(15);
    ASSERT_EQ(25u, got.type);
    EXPECT_STREQ(got.msg->GetSTRING(elementid::CallVariable1), "caf\xe9" "1");
    got = masked.Read();
    ASSERT_EQ(25u, got.type);
    EXPECT_EQ(0, got.msg->Present(elementid::CallVariable3));
    EXPECT_EQ(1, got.msg->Present(elementid::CallVariable4));
    // The last recipient takes the shared frame as it was encoded.
    got = plain.Read();
    ASSERT_EQ(25u, got.type);
    EXPECT_STREQ(got.msg->GetSTRING(elementid::CallVariable1), "caf\xe9" "1");
    EXPECT_EQ(1, got.msg->Present(elementid::CallVariable3));
}

// The distributor keeps each list's recipients from event to event: what a session changes
// (its call-variable mask here) and a session that joins count from the next event on, also
// while another thread keeps distributing.
TEST_F(DistributorTest, RecipientChangesCountFromTheNextEventAlsoDuringAFanOut) {
    OpenActive();
    Client changing(Port()), steady(Port());
    const int32_t changingID = Open(changing, Req(0x10, "changing"));
    ASSERT_GT(changingID, 0);
    ASSERT_GT(Open(steady, Req(0x10, "steady")), 0);
    auto msg = MakeCallEvent();
    ASSERT_EQ(1, SessionProtocol::WriteMSG(nullptr, 0, *msg, SessionProtocol::DistributeAllEvents));
    EXPECT_EQ(1, changing.Read().msg->Present(elementid::CallVariable3));
    EXPECT_EQ(1, steady.Read().msg->Present(elementid::CallVariable3));

    // Both the mask change and the late joiner come after the first event, so the second event
    // shows their effect.
    ASSERT_EQ(1, SessionProtocol::SetRegisteredCallVars(changingID, 0x3FB));
    Client late(Port());
    ASSERT_GT(Open(late, Req(0x10, "late")), 0);
    ASSERT_EQ(1, SessionProtocol::WriteMSG(nullptr, 0, *msg, SessionProtocol::DistributeAllEvents));
    EXPECT_EQ(0, changing.Read().msg->Present(elementid::CallVariable3));
    EXPECT_EQ(1, steady.Read().msg->Present(elementid::CallVariable3));
    EXPECT_EQ(1, late.Read().msg->Present(elementid::CallVariable3));

    // The mask flips while events go out: every frame arrives whole and in order, the
    // changing session's with or without the variable, the others' always with it.
    constexpr int kEvents = 200;
    // Event n's CallVariable1 is "e<n>-1", so each reader can check that every frame arrives whole
    // and in sending order.
    std::thread distributing([] {
        for (int n = 0; n < kEvents; ++n) {
            auto event = MakeCallEvent("e" + std::to_string(n) + "-");
            EXPECT_EQ(1, SessionProtocol::WriteMSG(nullptr, 0, *event, SessionProtocol::DistributeAllEvents));
        }
    });
    std::thread flipping([changingID] {
        for (int n = 0; n < kEvents; ++n)
            EXPECT_EQ(1, SessionProtocol::SetRegisteredCallVars(changingID, n % 2 ? 0x3FF : 0x3FB));
    });
    for (int n = 0; n < kEvents; ++n) {
        const std::string first = "e" + std::to_string(n) + "-1";
        for (Client* c : {&changing, &steady, &late}) {
            Received got = c->Read();
            ASSERT_EQ(25u, got.type) << "event " << n;
            EXPECT_STREQ(got.msg->GetSTRING(elementid::CallVariable1), first.c_str());
            // The changing session's CallVariable3 depends on which mask was set when that event
            // went out, so it is not checked.
            if (c != &changing) EXPECT_EQ(1, got.msg->Present(elementid::CallVariable3));
        }
    }
    distributing.join();
    flipping.join();
}

TEST_F(DistributorTest, AllSessionsReachesUnopenedConnectionsAndPeripheralBindingFilters) {
    OpenActive();
    Client unopened(Port()), bound(Port());
    auto req = Req(0x10, "bound");
    req->SetUINT(elementid::CTIPeripheralID, 5001);
    ASSERT_GT(Open(bound, std::move(req)), 0);
    // The unopened connection is a session once the poster has accepted it.
    ASSERT_TRUE(testsupport::WaitFor([] { return SessionProtocol::SessionsNow() == 2; }));

    // A connection without OPEN_REQ has no event masks yet: a message outside them reaches it.
    FailureEventMSG notice;
    notice.SetUINT(elementid::Status, 17);
    ASSERT_EQ(0, notice.ValidateToSend(24));
    ASSERT_EQ(1, SessionProtocol::WriteMSG(nullptr, 0, notice, SessionProtocol::DistributeAllSessions));
    auto for5000 = MakeCallEvent();  // PeripheralID 5000
    ASSERT_EQ(1, SessionProtocol::WriteMSG(nullptr, 0, *for5000, SessionProtocol::DistributeAllEvents));
    auto for5001 = MakeCallEvent("other");
    for5001->SetUINT(elementid::CTIPeripheralID, 5001);
    ASSERT_EQ(1, SessionProtocol::WriteMSG(nullptr, 0, *for5001, SessionProtocol::DistributeAllEvents));

    EXPECT_EQ(ctitype::FailureEventMSG, unopened.Read().type);
    EXPECT_EQ(ctitype::FailureEventMSG, bound.Read().type);
    // The session is bound to 5001, so the first event after the FAILURE_EVENT is the 5001 one.
    Received got = bound.Read();  // the 5000 event was withheld
    ASSERT_EQ(25u, got.type);
    EXPECT_EQ(5001u, got.msg->GetUINT(elementid::CTIPeripheralID));
}

TEST_F(DistributorTest, AClientThatStopsReadingOverflowsAndFailsAlone) {
    // A queue limit of 16 lets the stalled client overflow while the reader keeps up.
    OpenActiveWithQueueLimit(16);
    Client stalled(Port()), reader(Port());
    const int32_t stalledID = OpenStalledAndReader(stalled, reader);
    ASSERT_GT(stalledID, 0);
    auto msg = MakeCallEvent(std::string(30, 'x'));
    bool overflowed = false;
    int sent = 0;
    // Socket buffers take some megabytes before the queue runs full.
    for (; sent < 20000 && !overflowed; ++sent) {
        ASSERT_EQ(1, SessionProtocol::WriteMSG(nullptr, 0, *msg, SessionProtocol::DistributeAllEvents));
        // Each event is read at once, so the reader never falls behind; only the stalled client
        // can overflow.
        ASSERT_EQ(25u, reader.Read().type) << "event " << sent;
        // The overflow is recognised by its event ID, which ends the loop.
        for (const auto& e : srvtest::Events::Take())
            if (e.id == 0xA12EC009) overflowed = true;
    }
    ASSERT_TRUE(overflowed);
    // The overflow places a frame of type 259 on the input queue, carrying the stalled session's
    // ID.
    auto failed = TakeInput();
    ASSERT_TRUE(failed);
    EXPECT_EQ(259u, failed->GetType());
    EXPECT_EQ(static_cast<uint32_t>(stalledID), failed->SessionID());
    // The reader goes on receiving.
    ASSERT_EQ(1, SessionProtocol::WriteMSG(nullptr, 0, *msg, SessionProtocol::DistributeAllEvents));
    EXPECT_EQ(25u, reader.Read().type);
}

// The kept recipients carry each session's state: a session that waited in standby when its
// list was kept gets the events from the switch to open on, and none from before it.
TEST_F(DistributorTest, AKeptStandbySessionIsReachedOnceItOpens) {
    // Goes through ACTIVATING to STANDBY before opening standby, the order these state tests use.
    // The standby-capable session opened next waits there.
    server_->SetState(Server::ACTIVATING);
    server_->SetState(Server::STANDBY);
    ASSERT_EQ(1, SessionProtocol::OpenStandby());
    Client waiting(Port());
    ASSERT_GT(Open(waiting, Req(0x10 | servicemask::STANDBY_CAPABLE, "waiting")), 0);
    auto before = MakeCallEvent("before");
    ASSERT_EQ(1, SessionProtocol::WriteMSG(nullptr, 0, *before, SessionProtocol::DistributeAllEvents));

    server_->SetState(Server::ACTIVE);
    ASSERT_EQ(1, SessionProtocol::StandbyToOpen());
    // The first frame after StandbyToOpen is type 277, not the "before" event, which never
    // arrives.
    EXPECT_EQ(277u, waiting.Read().type);
    auto after = MakeCallEvent("after");
    ASSERT_EQ(1, SessionProtocol::WriteMSG(nullptr, 0, *after, SessionProtocol::DistributeAllEvents));
    Received got = waiting.Read();
    ASSERT_EQ(25u, got.type);
    EXPECT_STREQ(got.msg->GetSTRING(elementid::CallVariable1), "after1");
}

// Two threads distribute at once while one client stops reading: the reading client gets
// every event of each thread in that thread's order, and the stalled one fails alone at the
// queue limit, however the writers batch. The writers stay a few events ahead of the reader,
// so that on a busy machine only the stalled client can fall 16 behind.
TEST_F(DistributorTest, ConcurrentFanOutsKeepEachThreadsOrderAndTheLimit) {
    OpenActiveWithQueueLimit(16);
    Client stalled(Port()), reader(Port());
    const int32_t stalledID = OpenStalledAndReader(stalled, reader);
    ASSERT_GT(stalledID, 0);

    // The overflow's failure reaches the input queue; the threads stop soon after it.
    std::atomic<bool> failed{false};
    constexpr int kMostEach = 20000;
    constexpr int kAhead = 6;
    // Per-thread counters: sent[t] is the number of events thread t has distributed, and
    // received[t] the number the reader has taken from it.
    std::atomic<int> sent[2] = {0, 0};
    std::atomic<int> received[2] = {0, 0};
    auto distribute = [&](int thread) {
        const std::string tag(1, static_cast<char>('a' + thread));
        const std::string pad(30, 'x');
        for (int n = 0; n < kMostEach && !failed.load(); ++n) {
            // Waits while six or more events of either thread are still unread, so the reader
            // stays at most kAhead events behind.
            while (!failed.load() && sent[0] + sent[1] - received[0] - received[1] >= kAhead)
                std::this_thread::yield();
            auto event = MakeCallEvent(tag + std::to_string(n) + pad + "-");
            EXPECT_EQ(1, SessionProtocol::WriteMSG(nullptr, 0, *event, SessionProtocol::DistributeAllEvents));
            // Updated only after WriteMSG returns, so the reader never waits for an event that has
            // not been sent.
            sent[thread] = n + 1;
        }
    };
    // The reader reads as the events come; it gives up only when the reader fails too.
    std::atomic<bool> distributed{false}, giveUp{false};
    bool inOrder = true;
    std::thread reading([&] {
        // Reads until told to give up, or until distribution is over and every sent event has been
        // counted.
        while (!giveUp.load() &&
               (!distributed.load() || received[0] + received[1] < sent[0].load() + sent[1].load())) {
            pollfd p{reader.fd(), POLLIN, 0};
            // A 10 ms poll lets the loop recheck the flags when nothing arrives.
            if (poll(&p, 1, 10) <= 0) continue;
            Received got = reader.Read();
            if (got.type == 0) break;  // the connection ended: counted below
            if (got.type != 25u) continue;
            const std::string text = got.msg->GetSTRING(elementid::CallVariable1);
            // The first character names the thread and the number after it is its sequence. For
            // "a12xxx...-1", thread is 0 and stoi reads 12, which must equal received[0].
            const int thread = text[0] - 'a';
            if (thread < 0 || thread > 1 || std::stoi(text.substr(1)) != received[thread]) {
                inOrder = false;
                break;
            }
            ++received[thread];
        }
    });
    std::thread a(distribute, 0), b(distribute, 1);
    std::unique_ptr<SessionMSG> failure;
    // Takes input until the overflow failure appears or both threads have sent everything.
    while (!failure && (sent[0] < kMostEach || sent[1] < kMostEach)) {
        failure = TakeInput();
        if (failure) failed = true;
    }
    // Stops the writers even when no failure came.
    failed = true;
    a.join();
    b.join();
    // Only the stalled client's failure leaves the reader something to wait for.
    giveUp = !failure || failure->SessionID() != static_cast<uint32_t>(stalledID);
    distributed = true;
    reading.join();
    ASSERT_TRUE(failure);
    EXPECT_EQ(259u, failure->GetType());
    EXPECT_EQ(static_cast<uint32_t>(stalledID), failure->SessionID());
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(sent[0].load(), received[0].load());
    EXPECT_EQ(sent[1].load(), received[1].load());
}

// A session with service 0x40 is told of each of the other two open sessions with a type-99
// message. Arrival order is not fixed, so the IDs are sorted. Only the agent's message carries an
// agent extension, and nothing more follows.
TEST_F(DistributorTest, ClientMonitorIsToldOfEveryOtherOpenSession) {
    OpenActive();
    Client agent(Port()), recorder(Port()), monitor(Port());
    auto req = Req(0x01 | 0x04, "agent");
    req->SetSTRING(elementid::AgentExtension, "1001");
    req->SetSTRING(elementid::AgentID, "42");
    const int32_t agentID = Open(agent, std::move(req));
    ASSERT_GT(agentID, 0);
    const int32_t recorderID = Open(recorder, Req(0x10, "recorder"));
    ASSERT_GT(recorderID, 0);
    const int32_t monitorID = Open(monitor, Req(0x40, "monitor"));
    ASSERT_GT(monitorID, 0);
    std::vector<uint32_t> told;
    for (int i = 0; i < 2; ++i) {
        Received got = monitor.Read();
        ASSERT_EQ(99u, got.type);
        told.push_back(got.msg->GetUINT(elementid::SessionID));
        if (got.msg->GetUINT(elementid::SessionID) == static_cast<uint32_t>(recorderID)) {
            EXPECT_STREQ(got.msg->GetSTRING(elementid::ClientID), "recorder");
            EXPECT_EQ(0, got.msg->Present(elementid::AgentExtension));  // nothing of the agent's
        } else {
            EXPECT_STREQ(got.msg->GetSTRING(elementid::AgentExtension), "1001");
        }
    }
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<uint32_t>{static_cast<uint32_t>(agentID), static_cast<uint32_t>(recorderID)}));
    EXPECT_TRUE(monitor.Quiet(100));
}

// Only the session with service bit 0x2000000 receives the maintenance request, as type 278 with
// its InvokeID. A message that fails validation makes the call return -1.
TEST_F(DistributorTest, StandbyCapableClientsAreCountedAndReached) {
    OpenActive();
    Client capable(Port()), other(Port());
    ASSERT_GT(Open(capable, Req(0x10 | 0x2000000, "capable")), 0);
    ASSERT_GT(Open(other, Req(0x10, "other")), 0);
    ActiveMaintenanceReqMSG req;
    req.SetUINT(elementid::InvokeID, 77);
    EXPECT_EQ(1, SessionProtocol::SendToActiveStandbyClients(req));
    Received got = capable.Read();
    ASSERT_EQ(278u, got.type);
    EXPECT_EQ(77u, got.msg->GetUINT(elementid::InvokeID));
    FailureEventMSG invalid;  // Status missing
    EXPECT_EQ(-1, SessionProtocol::SendToActiveStandbyClients(invalid));
}

TEST_F(DistributorTest, ControlFailureOfTooMuchCallDataIsAFailureConf) {
    OpenActive();
    Client c(Port());
    const int32_t id = Open(c, Req(0x04, "desk"));
    ASSERT_GT(id, 0);
    struct Case {
        uint32_t failureCode;
        uint32_t type;
    } cases[] = {{297, 1}, {12, 35}};  // FAILURE_CONF 73, or CONTROL_FAILURE_CONF as it is
    for (const Case& k : cases) {
        {
            // The master's session lock is taken before the session's own lock, matching the order
            // the other lookups here use.
            LockGuard<CTILockObject> master(master_->SessionLock(), "test");
            SessionProtocol* s = SessionProtocol::FindSession(static_cast<uint32_t>(id));
            ASSERT_NE(s, nullptr);
            LockGuard<CTILockObject> hold(s->SessionLock(), "test");
            // Sends with InvokeID 5 and failure code k.failureCode. The reply's type shows whether
            // the code was turned into a FAILURE_CONF.
            EXPECT_EQ(1, s->SendControlFailureConfMSG(5, k.failureCode, 9));
        }
        Received got = c.Read();
        ASSERT_EQ(k.type, got.type) << k.failureCode;
        EXPECT_EQ(5u, got.msg->GetUINT(elementid::InvokeID));
        if (k.type == 1) {
            EXPECT_EQ(73u, got.Status());
        } else {
            EXPECT_EQ(k.failureCode, got.msg->GetUSHORT(elementid::FailureCode));
        }
    }
}

}  // namespace

namespace {

TEST_F(DistributorTest, AMaintenanceRequestReachesStandbyCapableClients) {
    OpenActive();
    Client capable(Port()), other(Port());
    ASSERT_GT(Open(capable, Req(0x10 | 0x2000000, "capable")), 0);
    ASSERT_GT(Open(other, Req(0x10, "other")), 0);
    uint8_t body[8];
    plat::StoreLE32(body, 0x77);    // the request's value
    plat::StoreLE32(body + 4, 1);   // this side (A)
    // Only the standby-capable session receives the resulting request; the other stays quiet.
    server_->ProcessMaintenanceModeRequest(body, sizeof body, 5);
    Received got = capable.Read();
    ASSERT_EQ(ctitype::ActiveMaintenanceReqMSG, got.type);
    EXPECT_TRUE(other.Quiet(100));
}

}  // namespace

namespace {

TEST_F(DistributorTest, RepeatedAgentStatesAreWithheldOnlyFromChangeFilterSessions) {
    // With allClients set, FilterAgentEventToAllEventClients delivers to the all-events sessions.
    master_->allClients = true;
    OpenActive();
    Client filtered(Port()), all(Port());
    // The extra service bit 0x100000 puts "filtered" under the agent-event change filter, as the
    // reads below show.
    ASSERT_GT(Open(filtered, Req(0x10 | 0x100000, "filtered")), 0);
    ASSERT_GT(Open(all, Req(0x10, "all")), 0);
    // One memory across all three sends, so each event is judged against the previous one.
    AgentEventMemory agent;
    auto send = [&](uint16_t state, uint16_t reason) {
        AgentStateEventMSG event;
        outtest::FillRequired(event);
        event.SetUINT(elementid::CTIPeripheralID, 5000);  // the sessions are bound to it
        event.SetUSHORT(elementid::SkillGroupState, state);
        event.SetUSHORT(elementid::CTIAgentState, state);
        event.SetUSHORT(elementid::EventReasonCode, reason);
        ASSERT_EQ(0, event.ValidateToSend(24)) << ElementName(static_cast<int32_t>(event.GetFailingElement()));
        // The second argument is true when the reason is nonzero, so the 999 event counts as
        // differing from the agent's current reason.
        EXPECT_EQ(1, FilterAgentEventToAllEventClients(agent, reason != 0, event));
    };
    send(3, 0);    // a new state: everybody
    send(3, 999);  // the same state again with 999: not for the change filter
    send(2, 0);    // a new state again
    for (uint16_t expected : {3, 3, 2}) {
        Received got = all.Read();
        ASSERT_EQ(ctitype::AgentStateEventMSG, got.type);
        EXPECT_EQ(expected, got.msg->GetUSHORT(elementid::SkillGroupState));
    }
    for (uint16_t expected : {3, 2}) {
        Received got = filtered.Read();
        ASSERT_EQ(ctitype::AgentStateEventMSG, got.type);
        EXPECT_EQ(expected, got.msg->GetUSHORT(elementid::SkillGroupState));
    }
}

// The agent event is encoded once: an older client must still get its own version's frame,
// and the last recipient the shared one.
TEST_F(DistributorTest, AgentEventRecipientsOfOtherVersionsGetTheirOwnFrames) {
    master_->allClients = true;
    OpenActive();
    Client old(Port()), current(Port());
    // The version-15 client must get a frame of its own version, which leaves out DepartmentID and
    // Direction. The current client sees both.
    ASSERT_GT(Open(old, Req(0x10, "old", 15), 15), 0);
    ASSERT_GT(Open(current, Req(0x10, "current")), 0);
    AgentStateEventMSG event;
    outtest::FillRequired(event);
    event.SetUINT(elementid::CTIPeripheralID, 5000);
    event.SetUSHORT(elementid::SkillGroupState, 3);
    event.SetUINT(elementid::DepartmentID, 7);  // from version 19
    event.SetUSHORT(elementid::Direction, 1);   // from version 16
    event.SetSTRING(elementid::AgentID, "1001");
    ASSERT_EQ(0, event.ValidateToSend(24));
    AgentEventMemory agent;
    EXPECT_EQ(1, FilterAgentEventToAllEventClients(agent, false, event));
    Received got = old.Read(15);
    ASSERT_EQ(ctitype::AgentStateEventMSG, got.type);
    ASSERT_NE(got.msg, nullptr);
    EXPECT_STREQ(got.msg->GetSTRING(elementid::AgentID), "1001");
    EXPECT_EQ(3u, got.msg->GetUSHORT(elementid::SkillGroupState));
    got = current.Read();
    ASSERT_EQ(ctitype::AgentStateEventMSG, got.type);
    ASSERT_NE(got.msg, nullptr);
    EXPECT_STREQ(got.msg->GetSTRING(elementid::AgentID), "1001");
    EXPECT_EQ(7u, got.msg->GetUINT(elementid::DepartmentID));
    EXPECT_EQ(1u, got.msg->GetUSHORT(elementid::Direction));
}

}  // namespace
