// The stand-in's task messages and indications read back by the server's readers: two
// readings of the same tables, each field landing where the other side looks for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opcmsg/taskmsgs.h"
#include "peers/opc/task_events.h"

namespace opcpeer {
namespace {

// Runs one command on a fresh TaskEvents and expects it to succeed, printing the error text if it
// fails. It also expects exactly one outgoing message of the given type and returns that message's
// body. If the count is not one, it returns an empty body rather than touching out[0], so the
// parse that follows gets no bytes.
std::vector<uint8_t> Body(const std::vector<std::string>& args, uint8_t type) {
    TaskEvents t;
    std::vector<Outgoing> out;
    std::string error;
    EXPECT_TRUE(t.RunCommand(args, &out, &error)) << error;
    if (out.size() != 1) return {};
    EXPECT_EQ(type, out[0].type);
    return out[0].body;
}

TEST(TaskEventsCross, TaskMessagesReadBackFieldByField) {
    // Every task message below carries this same id, and the readers return it as OPCTaskID {11,
    // 12, 13}.
    const std::string task = "task=11/12/13";
    OPCTaskDataEvent d;
    auto b = Body({"task-created", "periph=5000", "ptype=30", task, "mrd=5", "agent=4242", "sg=7", "service=9",
                   "disp=3", "calltype=2", "script=sel", "app1=one", "app2=two", "var1=" + std::string(45, 'v'),
                   "var10=ten", "ecc=0102030405"},
                  89);
    ASSERT_TRUE(ParseTaskCreatedEvent(b.data(), b.size(), &d).ok);
    EXPECT_EQ(5000u, d.PeripheralID);
    EXPECT_EQ(30u, d.PeripheralType);
    EXPECT_EQ((OPCTaskID{{11, 12, 13}}), d.TaskID);
    EXPECT_EQ(5, d.MRDomainID);
    EXPECT_EQ(4242, d.ZURAgentID);
    EXPECT_EQ(7u, d.SkillGroupID);
    EXPECT_EQ(9u, d.ServiceSTID);
    EXPECT_EQ(3u, d.TaskDisposition);
    EXPECT_EQ(2u, d.PeripheralCallType);
    EXPECT_EQ("sel", d.ScriptSelector);
    EXPECT_EQ("two", d.ApplicationString2);
    EXPECT_EQ(std::string(40, 'v'), d.CallVariable[0]);
    EXPECT_EQ("ten", d.CallVariable[9]);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}), d.ECC);

    b = Body({"task-update", "periph=5000", "ptype=30", task, "mrd=5", "agent=4242", "app1=one", "var2=x"}, 91);
    ASSERT_TRUE(ParseTaskDataUpdateEvent(b.data(), b.size(), &d).ok);
    EXPECT_EQ(4242, d.ZURAgentID);
    EXPECT_EQ("one", d.ApplicationString1);
    EXPECT_EQ("x", d.CallVariable[1]);
    EXPECT_TRUE(d.ECC.empty());

    OPCTaskEvent e;
    // In the offer/start form, service= is read into ServiceID; in the task data events above it
    // went to ServiceSTID.
    b = Body({"task-start", "periph=5000", "ptype=30", task, "mrd=5", "agent=4242", "sg=7", "service=9", "routed=1"},
             93);
    ASSERT_TRUE(ParseTaskEvent(b.data(), b.size(), OPCTaskForm::OfferOrStart, &e).ok);
    EXPECT_EQ(5, e.MRDomainID);
    EXPECT_EQ(7u, e.SkillGroupID);
    EXPECT_EQ(9u, e.ServiceID);
    EXPECT_EQ(1u, e.ApplicationRouted);

    // The reason comes before the task id here, and it is only read when the Reason form is
    // chosen.
    b = Body({"task-wrapup", "periph=5000", "ptype=30", "reason=14", task, "mrd=5", "agent=4242"}, 96);
    ASSERT_TRUE(ParseTaskEvent(b.data(), b.size(), OPCTaskForm::Reason, &e).ok);
    EXPECT_EQ(14u, e.Reason);
    EXPECT_EQ(4242, e.ZURAgentID);

    // agent=-1 must come back as the signed value -1, and prev= fills PreviousTaskID separately
    // from the task's own id.
    b = Body({"task-end", "periph=5000", "ptype=30", task, "prev=4/5/6", "mrd=5", "agent=-1", "disp=7", "appdisp=8",
              "wrapup=done", "appdata=data"},
             97);
    ASSERT_TRUE(ParseTaskEvent(b.data(), b.size(), OPCTaskForm::End, &e).ok);
    EXPECT_EQ((OPCTaskID{{4, 5, 6}}), e.PreviousTaskID);
    EXPECT_EQ(-1, e.ZURAgentID);
    EXPECT_EQ(7u, e.ZURDisposition);
    EXPECT_EQ(8u, e.ApplicationDisposition);
    EXPECT_EQ("done", e.WrapupData);
    EXPECT_EQ("data", e.ApplicationData);
}

TEST(TaskEventsCross, IndicationsReadBackFieldByField) {
    OPCPreRouteInd r;
    // The three parts of key= are read by position: with 3/4/5 the sequence number is the third
    // part, 5. In groups, commas split the entries and a slash splits each entry's number from its
    // name.
    auto b = Body({"pre-route", "key=3/4/5", "dialed=d", "ani=a", "dnis=n", "ced=c", "var3=v3", "ecc=aabb",
                   "groups=66/first,77/last"},
                  34);
    ASSERT_TRUE(ParsePreRouteInd(b.data(), b.size(), &r).ok);
    EXPECT_EQ(5u, r.RouterCallKeySequenceNum);
    EXPECT_EQ("d", r.DialedNumber);
    EXPECT_EQ("n", r.DNIS);
    EXPECT_EQ("c", r.CED);
    EXPECT_EQ("v3", r.CallVariable[2]);
    EXPECT_EQ((std::vector<uint8_t>{0xaa, 0xbb}), r.ECC);
    EXPECT_EQ((std::vector<OPCTrunkGroup>{{66, "first"}, {77, "last"}}), r.TrunkGroups);

    OPCDeviceTargetPreCallInd p;
    // sg is written in hex and keeps its top bit through the 32-bit field. In services, 0x10001
    // reads back as 1 because only the low 16 bits of the 65537 fit in a uint16_t entry. inst is
    // read back as the string "4001".
    b = Body({"device-precall", "periph=5000", "key=1/2/3", "target=99", "servicestid=6001", "service=61",
              "sgstid=7001", "sg=0x80000005", "agent=4242", "mrd=5", "invoke=321", "calltype=12", "inst=4001",
              "ced=c", "var10=ten", "ecc=01", "guid=g", "tessaly=t", "services=0x10001,2"},
             35);
    ASSERT_TRUE(ParseDeviceTargetPreCallInd(b.data(), b.size(), &p).ok);
    EXPECT_EQ(3u, p.RouterCallKeySequenceNum);
    EXPECT_EQ(99u, p.NetworkTargetID);
    EXPECT_EQ(6001u, p.ServiceSkillTargetID);
    EXPECT_EQ(61u, p.ServiceNumber);
    EXPECT_EQ(7001u, p.SkillGroupSkillTargetID);
    EXPECT_EQ(0x80000005u, p.SkillGroupNumber);
    EXPECT_EQ(4242, p.AgentSkillTargetID);
    EXPECT_EQ(5, p.MRDomainID);
    EXPECT_EQ(321u, p.PreCallInvokeID);
    EXPECT_EQ(12u, p.CallTypeID);
    EXPECT_EQ("4001", p.AgentInstrument);
    EXPECT_EQ("c", p.CED);
    EXPECT_EQ("ten", p.CallVariable[9]);
    EXPECT_EQ("g", p.ProtocolReferenceGUID);
    EXPECT_EQ("t", p.TESSALYConfigParam);
    EXPECT_EQ((std::vector<uint16_t>{1, 2}), p.EnabledServices);

    OPCDeviceTargetAbortInd a;
    b = Body({"device-abort", "periph=5000", "key=1/2/3", "mrd=5", "target=99", "inst=4001"}, 36);
    ASSERT_TRUE(ParseDeviceTargetAbortInd(b.data(), b.size(), &a).ok);
    // With key=1/2/3, the call id is the middle part, 2.
    EXPECT_EQ(2u, a.RouterCallKeyCallID);
    EXPECT_EQ(5, a.MRDomainID);
    EXPECT_EQ(99u, a.NetworkTargetID);
    EXPECT_EQ("4001", a.AgentInstrument);

    OPCDeviceTargetOTSInd o;
    b = Body({"device-ots", "periph=5000", "target=99", "insvc=1", "inst=4001"}, 40);
    ASSERT_TRUE(ParseDeviceTargetOTSInd(b.data(), b.size(), &o).ok);
    EXPECT_EQ(99u, o.NetworkTargetID);
    EXPECT_EQ(1u, o.InService);
    EXPECT_EQ("4001", o.AgentInstrument);
}

// Stated counts and lengths that lie are sent as stated, for the server's refusals.
TEST(TaskEventsCross, StatedCountsThatLieAreRefusedByTheReaders) {
    OPCPreRouteInd r;
    // One group is sent but the stated count says two, so the reader must refuse the body.
    auto b = Body({"pre-route", "groups=66/first", "count=2"}, 34);
    EXPECT_FALSE(ParsePreRouteInd(b.data(), b.size(), &r).ok);
    // The stated ECC length is far larger than the two bytes actually sent.
    b = Body({"pre-route", "ecc=aabb", "ecclen=0xFFFFFFFE"}, 34);
    EXPECT_FALSE(ParsePreRouteInd(b.data(), b.size(), &r).ok);
    OPCDeviceTargetPreCallInd p;
    b = Body({"device-precall", "services=1", "count=-1"}, 35);
    EXPECT_FALSE(ParseDeviceTargetPreCallInd(b.data(), b.size(), &p).ok);
    // A refused parse must leave p equal to a default-constructed value, with no fields filled
    // from the part read before the refusal.
    EXPECT_EQ(OPCDeviceTargetPreCallInd(), p);
}

// The audit's question is answered with its call echoed and the result scripted for that
// call, or the default for any other; a question cut short gets no answer.
TEST(TaskEventsCross, TheAuditIsAnsweredByCall) {
    std::vector<uint8_t> q;
    // Six 32-bit words in order: the invoke id, the peripheral, the call id at byte offset 8, then
    // 0, 0xFFFFFFFF and 1. The response echoes the last two as DestDeviceIDType and Active.
    for (uint32_t w : {0x01000007u, 5000u, 7802u, 0u, 0xFFFFFFFFu, 1u}) PutLE32(q, q.size(), w);
    for (const char* s : {"1002", "4102", ""}) AppendPadded(q, s);
    TaskEvents t;
    std::vector<Outgoing> out;
    std::string error, line;
    // Scripts result -4 for call 7802 only; any other call gets the default result.
    ASSERT_TRUE(t.RunCommand({"validate-result", "-4", "call=7802"}, &out, &error)) << error;
    ASSERT_TRUE(t.Answer(kValidateCallReq, q.data(), q.size(), &line, &out));
    ASSERT_EQ(1u, out.size()) << line;
    OPCValidateCallResp r;
    ASSERT_TRUE(ParseValidateCallResp(out[0].body.data(), out[0].body.size(), &r).ok);
    EXPECT_EQ(0x01000007u, r.InvokeID);
    EXPECT_EQ(-4, r.ResultCode);
    EXPECT_EQ(7802u, r.ConnectionCallID);
    EXPECT_EQ(0xFFFFFFFFu, r.DestDeviceIDType);
    EXPECT_EQ(1u, r.Active);
    // The second padded string of the question comes back as SrcDeviceID.
    EXPECT_EQ("4102", r.SrcDeviceID);

    // Byte offset 8 is the third word, the call id.
    PutLE32(q, 8, 7803);  // another call: the default result
    out.clear();
    ASSERT_TRUE(t.Answer(kValidateCallReq, q.data(), q.size(), &line, &out));
    ASSERT_TRUE(ParseValidateCallResp(out[0].body.data(), out[0].body.size(), &r).ok);
    EXPECT_EQ(0, r.ResultCode);

    out.clear();
    // A 30-byte question is cut short: Answer still returns true because it handled the message,
    // but it sends no reply.
    EXPECT_TRUE(t.Answer(kValidateCallReq, q.data(), 30, &line, &out));
    EXPECT_TRUE(out.empty());
    // Answer returns false for type 38, a message type it does not handle.
    EXPECT_FALSE(t.Answer(38, q.data(), q.size(), &line, &out));
}

}  // namespace
}  // namespace opcpeer
