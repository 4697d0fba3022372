// The readers of OPC's answers to relayed requests: every field from its own offset, and a
// body that ends before a part it announces refused as a whole.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "opcmsg/answermsgs.h"
#include "tests/opcmsg/opc_message_builder.h"

namespace {

using opctest::Add32;
using opctest::AddECC;
using opctest::AddString;
using opctest::Bytes;
using opctest::ParseExact;

// Builds a request-answer body in the order the reader takes it: a 32-bit word, 0xFFFFFFFA (which
// reads back as -6), the flags word only in the WithFlags form, another word, then the string. The
// fixed part is therefore 12 bytes in the Plain form and 16 with flags, the sizes the short-body
// cases below are measured against.
Bytes AnswerBody(OPCAnswerForm form, const std::string& uii) {
    Bytes b;
    Add32(b, 0x11223344);
    Add32(b, 0xFFFFFFFA);  // -6
    if (form == OPCAnswerForm::WithFlags) Add32(b, 0x80);
    Add32(b, 0x55667788);
    AddString(b, uii);
    return b;
}

// Each wrapper fixes the form, so a reader has the three-argument shape ParseExact calls, and a
// case can choose one with a conditional.
OPCBodyResult ParsePlain(const uint8_t* p, size_t n, OPCRequestAnswer* out) {
    return ParseRequestAnswer(p, n, OPCAnswerForm::Plain, out);
}
OPCBodyResult ParseWithFlags(const uint8_t* p, size_t n, OPCRequestAnswer* out) {
    return ParseRequestAnswer(p, n, OPCAnswerForm::WithFlags, out);
}

// The expected structs list the fields in order; in the Plain form the flags field stays 0.
TEST(RequestAnswer, BothFormsReadEveryField) {
    OPCRequestAnswer a;
    ASSERT_TRUE(ParseExact(ParsePlain, AnswerBody(OPCAnswerForm::Plain, "uii-7"), &a).ok);
    EXPECT_EQ((OPCRequestAnswer{0x11223344, -6, 0, 0x55667788, "uii-7"}), a);
    ASSERT_TRUE(ParseExact(ParseWithFlags, AnswerBody(OPCAnswerForm::WithFlags, "x"), &a).ok);
    EXPECT_EQ((OPCRequestAnswer{0x11223344, -6, 0x80, 0x55667788, "x"}), a);
    // The fill after the last string may be cut off at the body's end.
    Bytes cut = AnswerBody(OPCAnswerForm::Plain, "abc");
    // 12 bytes of fixed part, 2 of count and the 3 characters: the body stops exactly where the
    // fill after "abc" would begin.
    cut.resize(12 + 2 + 3);
    ASSERT_TRUE(ParseExact(ParsePlain, cut, &a).ok);
    EXPECT_EQ("abc", a.UniqueInstanceID);
}

// Besides refusing, each case must name the part that did not fit and leave the output equal to a
// default-constructed struct.
TEST(RequestAnswer, ShortBodiesAndTextsPastTheEndAreRefusedWhole) {
    struct Case {
        const char* what;
        OPCAnswerForm form;
        Bytes body;
        const char* item;
    };
    Bytes lying = AnswerBody(OPCAnswerForm::Plain, "abcd");
    // Offset 12 is where the Plain form's 16-bit count starts, right after the fixed part; only 4
    // characters and their fill follow it.
    lying[12] = 40;  // the text claims 40 characters
    // With flags the count sits at offsets 16 and 17, so both bytes set to 0xFF claim 65535
    // characters.
    Bytes lyingFlags = AnswerBody(OPCAnswerForm::WithFlags, "abcd");
    lyingFlags[16] = 0xFF;
    lyingFlags[17] = 0xFF;
    // Eleven and fifteen bytes are one short of the two fixed parts; twelve zero bytes hold the
    // Plain fixed part but no count, and seventeen with flags hold only one byte of the two-byte
    // count.
    const std::vector<Case> cases = {
        {"empty", OPCAnswerForm::Plain, {}, "fixed part"},
        {"eleven bytes", OPCAnswerForm::Plain, Bytes(11, 0), "fixed part"},
        {"fifteen bytes with flags", OPCAnswerForm::WithFlags, Bytes(15, 0), "fixed part"},
        {"no text count", OPCAnswerForm::Plain, Bytes(12, 0), "unique instance ID"},
        {"half a text count", OPCAnswerForm::WithFlags, Bytes(17, 0), "unique instance ID"},
        {"text past the end", OPCAnswerForm::Plain, lying, "unique instance ID"},
        {"65535 characters", OPCAnswerForm::WithFlags, lyingFlags, "unique instance ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from non-default values proves that a refusing reader clears the struct rather
        // than leaving it as it was.
        OPCRequestAnswer a{1, 2, 3, 4, "old"};
        const OPCBodyResult r =
            ParseExact(c.form == OPCAnswerForm::Plain ? ParsePlain : ParseWithFlags, c.body, &a);
        EXPECT_FALSE(r.ok);
        EXPECT_STREQ(c.item, r.item);
        EXPECT_EQ(OPCRequestAnswer(), a);
    }
}

// The body is two 32-bit words, handle then count; popping one byte leaves 7 of the 8 it needs.
TEST(PersistentDataResp, ReadsHandleAndCountAndRefusesAShortBody) {
    Bytes b;
    Add32(b, 7);
    Add32(b, 4096);
    OPCPersistentDataResp r;
    ASSERT_TRUE(ParseExact(ParsePersistentDataResp, b, &r).ok);
    EXPECT_EQ((OPCPersistentDataResp{7, 4096}), r);
    b.pop_back();
    EXPECT_FALSE(ParseExact(ParsePersistentDataResp, b, &r).ok);
    EXPECT_EQ(OPCPersistentDataResp(), r);
}

// Lays out the legacy pre-call body: five 32-bit words, five strings, the call variables, then the
// ECC block; eccLie goes to AddECC for the cases that state an ECC length other than that of the
// bytes written.
Bytes PreCallBody(const OPCLegacyPreCallEvent& e, std::optional<uint32_t> eccLie = {}) {
    Bytes b;
    for (uint32_t v : {e.RouterCallKeyDay, e.RouterCallKeyCallID, e.RouterCallKeySequenceNum, e.PreCallInvokeID,
                       e.CallTypeID})
        Add32(b, v);
    for (const std::string* s : {&e.RouteSelected, &e.ANI, &e.UserToUserInfo, &e.DNIS, &e.CED}) AddString(b, *s);
    for (const std::string& v : e.CallVariables) AddString(b, v);
    AddECC(b, e.ECC, eccLie);
    return b;
}

// Every field gets its own value, so a field read from its neighbour's offset fails the equality
// check.
OPCLegacyPreCallEvent SamplePreCall() {
    OPCLegacyPreCallEvent e;
    e.RouterCallKeyDay = 151;
    e.RouterCallKeyCallID = 152;
    e.RouterCallKeySequenceNum = 153;
    e.PreCallInvokeID = 154;
    e.CallTypeID = 155;
    e.RouteSelected = "route";
    e.ANI = "5551000";
    e.UserToUserInfo = "u2u";
    e.DNIS = "8000";
    e.CED = "12";
    for (size_t i = 0; i < e.CallVariables.size(); ++i) e.CallVariables[i] = "var" + std::to_string(i + 1);
    e.CallVariables[9] = std::string(55, 'z');  // the reader keeps what was sent
    e.ECC = {1, 2, 3, 4, 5};
    return e;
}

TEST(LegacyPreCallEvent, ReadsEveryFieldInOrder) {
    const OPCLegacyPreCallEvent e = SamplePreCall();
    OPCLegacyPreCallEvent got;
    ASSERT_TRUE(ParseExact(ParseLegacyPreCallEvent, PreCallBody(e), &got).ok);
    EXPECT_EQ(e, got);
}

TEST(LegacyPreCallEvent, ABodyEndingBeforeAnAnnouncedPartIsRefusedWhole) {
    const OPCLegacyPreCallEvent e = SamplePreCall();
    const Bytes whole = PreCallBody(e);
    struct Case {
        const char* what;
        Bytes body;
        const char* item;
    };
    Bytes noECC = whole;
    noECC.resize(whole.size() - 12);  // the ECC block (4 + 5 + 3 fill) left out
    Bytes inVariables = whole;
    // 40 bytes back from the end runs past the 12-byte ECC block and 28 bytes into the tenth
    // variable, whose count, 55 characters and fill take 60 bytes.
    inVariables.resize(whole.size() - 40);
    // The fixed part is five 32-bit words, 20 bytes, so 19 is one short; 2001 is one above the
    // 2000-byte ECC the call-data tests still accept.
    const std::vector<Case> cases = {
        {"short fixed part", Bytes(whole.begin(), whole.begin() + 19), "fixed part"},
        {"cut in the call variables", inVariables, "call variable"},
        {"no ECC length", noECC, "ECC block"},
        {"ECC length past the end", PreCallBody(e, 600), "ECC block"},
        {"ECC length above the limit", PreCallBody(e, 2001), "ECC block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from the full sample means a refusal must actively reset every field.
        OPCLegacyPreCallEvent got = e;
        const OPCBodyResult r = ParseExact(ParseLegacyPreCallEvent, c.body, &got);
        EXPECT_FALSE(r.ok);
        EXPECT_STREQ(c.item, r.item);
        EXPECT_EQ(OPCLegacyPreCallEvent(), got);
    }
}

}  // namespace
