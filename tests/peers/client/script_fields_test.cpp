// parlo-client's script words for what a plain text cannot say: call variables and array
// elements of the expanded call context, bytes given in hex, the occurrences of fields that
// repeat, and the wait line that carries fields of a received message into the next request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/catalog_helpers.h"
#include "ctimsg/messages/msgclass.h"
#include "peers/client/cticlient.h"

namespace {

TEST(ScriptFields, CallContextAndHexBytesReachTheMessageAndEncode) {
    std::string error;
    BaseMSGPtr msg = cticlient::ParseScriptLine(
        "MAKE_CALL_REQ InvokeID=7 PeripheralID=5000 CallPlacementType=0 CallMannerType=0 "
        "AlertRings=0 CallOption=0 FacilityType=0 AnsweringMachine=0 Priority=0 PostRoute=0 "
        "SkillGroupNumber=0xFFFFFFFF AgentInstrument=4002 DialedNumber=5551 "
        "ECC.user.account=A17 ECC.user.list[2]=third ECC.user.list[0]=first UserToUser=hex:41ff0042",
        &error);
    ASSERT_TRUE(msg) << error;
    std::string value;
    EXPECT_TRUE(msg->GetECC(elementid::ExpandedCallContxt, "user.account", value));
    EXPECT_EQ("A17", value);
    EXPECT_TRUE(msg->GetECC(elementid::ExpandedCallContxt, "user.list", 2, value));
    EXPECT_EQ("third", value);
    EXPECT_TRUE(msg->GetECC(elementid::ExpandedCallContxt, "user.list", 0, value));
    EXPECT_EQ("first", value);
    // The counts follow the context, so the request passes the count rule.
    EXPECT_EQ(1u, msg->GetUSHORT(elementid::NumNamedVariables));
    EXPECT_EQ(2u, msg->GetUSHORT(elementid::NumNamedArrays));
    int length = 0;
    const uint8_t* bytes = msg->GetUNSPEC(elementid::UserToUserField, length);
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(std::string("\x41\xff\x00\x42", 4),
              std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
    EXPECT_FALSE(cticlient::EncodeFrame(*msg, 24, &error).empty()) << error;

    // Without "hex:" the value is the text itself, as before.
    msg = cticlient::ParseScriptLine("MAKE_CALL_REQ UserToUser=41ff", &error);
    ASSERT_TRUE(msg) << error;
    bytes = msg->GetUNSPEC(elementid::UserToUserField, length);
    EXPECT_EQ("41ff", std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));

    // Counts the line gives stay as given: a wrong count is what such a line tests.
    msg = cticlient::ParseScriptLine("MAKE_CALL_REQ NumNamedVariables=3 ECC.user.account=A17", &error);
    ASSERT_TRUE(msg) << error;
    EXPECT_EQ(3u, msg->GetUSHORT(elementid::NumNamedVariables));
}

TEST(ScriptFields, RefusesWhatItCannotSet) {
    const std::string lines[] = {
        "MAKE_CALL_REQ UserToUser=hex:4",            // odd count
        "MAKE_CALL_REQ UserToUser=hex:zz",           // no hex digits
        "MAKE_CALL_REQ ECC.list[x]=1",               // no index
        "MAKE_CALL_REQ ECC.list[256]=1",             // beyond an array's last index
        "MAKE_CALL_REQ ECC.list[1=1",                // no closing bracket
        "MAKE_CALL_REQ ECC.[1]=1",                   // no name
        "HOLD_CALL_REQ ECC.user.account=1",          // no call context in the message
        "MAKE_CALL_REQ ECC.user.account=" + std::string(211, 'v'),  // value too long
    };
    for (const std::string& line : lines) {
        std::string error;
        EXPECT_FALSE(cticlient::ParseScriptLine(line, &error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

namespace el = elementid;

// A message as the client would have received it: encoded, then decoded.
BaseMSGPtr Received(const std::string& line) {
    std::string error;
    BaseMSGPtr msg = cticlient::ParseScriptLine(line, &error);
    EXPECT_TRUE(msg) << error;
    if (!msg) return nullptr;
    const std::vector<uint8_t> frame = cticlient::EncodeFrame(*msg, 24, &error);
    EXPECT_FALSE(frame.empty()) << error;
    return BaseMSG::Decode(frame.data(), static_cast<int>(frame.size()), 24);
}

TEST(ScriptFields, RepeatedFieldsTakeTheOccurrenceInBrackets) {
    std::string error;
    BaseMSGPtr msg = cticlient::ParseScriptLine(
        "SET_AGENT_STATE_REQ CTIPeripheralID=5000 AgentState=3 AgentWorkMode=0 NumSkillGroups=3 "
        "EventReasonCode=0 ForcedFlag=0 AgentServiceReq=0 AgentInstrument=4001 "
        "FltSkillGroupNumber=5 FltSkillGroupPriority[0]=1 FltSkillGroupNumber[1]=6 FltSkillGroupPriority[1]=3 "
        "FltSkillGroupNumber[2]=-1",
        &error);
    ASSERT_TRUE(msg) << error;
    EXPECT_EQ(5, msg->GetINT(el::FltSkillGroupNumber, 0));
    EXPECT_EQ(6, msg->GetINT(el::FltSkillGroupNumber, 1));
    EXPECT_EQ(-1, msg->GetINT(el::FltSkillGroupNumber, 2));
    EXPECT_EQ(3u, msg->GetUSHORT(el::FltSkillGroupPriority, 1));
    EXPECT_FALSE(msg->Present(el::FltSkillGroupNumber, 3));

    msg = cticlient::ParseScriptLine("AGENT_TEAM_CONFIG_REQ TeamID=7 NumberOfAgents=2 ConfigOperation=1 "
                                     "AtcAgentID[0]=1001 AtcAgentID[63]=1064",
                                     &error);
    ASSERT_TRUE(msg) << error;
    EXPECT_STREQ("1001", msg->GetSTRING(el::AtcAgentID, 0));
    EXPECT_STREQ("1064", msg->GetSTRING(el::AtcAgentID, 63));

    msg = cticlient::ParseScriptLine("CONFIG_AGENT_EVENT NumRecords=1 NumMRDs[0]=2 FltAgentMRDID[1]=9", &error);
    ASSERT_TRUE(msg) << error;
    EXPECT_EQ(9, msg->GetINT(el::FltAgentMRDID, 1));

    const std::string refused[] = {
        "AGENT_TEAM_CONFIG_REQ AtcAgentID[64]=1",  // past the group's last entry
        "AGENT_TEAM_CONFIG_REQ AtcAgentID[x]=1",   // no number
        "AGENT_TEAM_CONFIG_REQ AtcAgentID[1=1",    // no closing bracket
        "AGENT_TEAM_CONFIG_REQ AtcAgentID]=1",     // a closing bracket alone
        "AGENT_TEAM_CONFIG_REQ TeamID[1]=7",       // a field that does not repeat
    };
    for (const std::string& line : refused) {
        EXPECT_FALSE(cticlient::ParseScriptLine(line, &error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

TEST(ScriptFields, WaitLinesNameATypeAndFieldsItCarries) {
    cticlient::WaitLine wait;
    std::string error;
    ASSERT_TRUE(cticlient::ParseWaitLine("wait START_RECORDING_REQ InvokeID ClientID timeout=120000", &wait, &error))
        << error;
    EXPECT_EQ(cticlient::MsgTypeByName("START_RECORDING_REQ"), wait.type);
    EXPECT_EQ((std::vector<std::string>{"InvokeID", "ClientID"}), wait.fields);
    EXPECT_EQ(120000, wait.timeoutMs);
    ASSERT_TRUE(cticlient::ParseWaitLine("wait MAKE_CALL_CONF", &wait, &error)) << error;
    EXPECT_TRUE(wait.fields.empty());
    EXPECT_EQ(30000, wait.timeoutMs);
    EXPECT_TRUE(cticlient::IsWaitLine("  wait X"));
    EXPECT_FALSE(cticlient::IsWaitLine("waiter X"));

    for (const char* line : {"wait", "wait NO_SUCH_TYPE", "wait START_RECORDING_REQ RoutingCrossRefID",
                             "wait START_RECORDING_REQ timeout=0", "wait START_RECORDING_REQ timeout=5s"}) {
        EXPECT_FALSE(cticlient::ParseWaitLine(line, &wait, &error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

// What a recording server answers and a router selects: the received InvokeID, texts, every
// entry of a repeated field and the call context go over; the request's own words stay.
TEST(ScriptFields, CopyFieldsCarriesReceivedValuesIntoTheNextRequest) {
    BaseMSGPtr request = Received(
        "START_RECORDING_REQ InvokeID=0x51 CTIPeripheralID=5000 ConnectionCallID=7 ClientPort=0 BitRate=0 "
        "PacketSize=0 ConnectionDeviceIDType=0 RTPDirection=0 RTPType=0 EchoCancellation=0 PayloadType=0 "
        "ConnectionDeviceID=6001 ClientID=desk7 AgentInstrument=4001");
    ASSERT_TRUE(request);
    std::string error;
    BaseMSGPtr conf = cticlient::ParseScriptLine("START_RECORDING_CONF SessionID=0 ServerData=9", &error);
    ASSERT_TRUE(conf) << error;
    ASSERT_TRUE(cticlient::CopyFields(*request, *conf, {"InvokeID", "ClientID", "ClientAddress"}, &error)) << error;
    EXPECT_EQ(0x51u, conf->GetUINT(el::InvokeID));
    EXPECT_STREQ("desk7", conf->GetSTRING(el::ClientID));
    EXPECT_FALSE(conf->Present(el::ClientAddress));  // absent in the request: left as it was
    EXPECT_EQ(9u, conf->GetUINT(el::ServerData));
    EXPECT_FALSE(cticlient::EncodeFrame(*conf, 24, &error).empty()) << error;

    BaseMSGPtr event = Received(
        "ROUTE_REQUEST_EVENT RoutingCrossRefID=77 ConnectionCallID=1 ConnectionDeviceIDType=0 CTIPeripheralID=5000 "
        "Timeout=5 ConnectionDeviceID=6001 CurrentRoute=1 CallingDeviceID=6002 ECC.user.account=A17 "
        "ECC.user.list[1]=second");
    ASSERT_TRUE(event);
    BaseMSGPtr select = cticlient::ParseScriptLine("ROUTE_SELECT_EVENT NumNamedVariables=0 NumNamedArrays=0", &error);
    ASSERT_TRUE(select) << error;
    ASSERT_TRUE(cticlient::CopyFields(*event, *select, {"RoutingCrossRefID", "ExpandedCallContxt"}, &error)) << error;
    EXPECT_EQ(77u, select->GetUINT(el::RoutingCrossRefID));
    std::string value;
    EXPECT_TRUE(select->GetECC(el::ExpandedCallContxt, "user.list", 1, value));
    EXPECT_EQ("second", value);
    EXPECT_EQ(1u, select->GetUSHORT(el::NumNamedVariables));
    EXPECT_EQ(1u, select->GetUSHORT(el::NumNamedArrays));

    BaseMSGPtr state = Received(
        "SET_AGENT_STATE_REQ InvokeID=3 CTIPeripheralID=5000 AgentState=3 AgentWorkMode=0 NumSkillGroups=2 EventReasonCode=0 "
        "ForcedFlag=0 AgentServiceReq=0 AgentInstrument=4001 FltSkillGroupNumber=5 FltSkillGroupNumber[1]=6");
    ASSERT_TRUE(state);
    BaseMSGPtr again = cticlient::ParseScriptLine("SET_AGENT_STATE_REQ FltSkillGroupNumber[4]=9", &error);
    ASSERT_TRUE(again) << error;
    ASSERT_TRUE(cticlient::CopyFields(*state, *again, {"FltSkillGroupNumber"}, &error)) << error;
    EXPECT_EQ(5, again->GetINT(el::FltSkillGroupNumber, 0));
    EXPECT_EQ(6, again->GetINT(el::FltSkillGroupNumber, 1));
    EXPECT_EQ(9, again->GetINT(el::FltSkillGroupNumber, 4));

    // The next request must have the field.
    EXPECT_FALSE(cticlient::CopyFields(*event, *conf, {"RoutingCrossRefID"}, &error));
    EXPECT_NE(error.find("RoutingCrossRefID"), std::string::npos) << error;
}

}  // namespace
