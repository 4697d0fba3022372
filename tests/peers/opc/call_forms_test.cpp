// The stand-in OPC's call reports: the named forms against the message tables (offsets
// transcribed here on their own), the call table that keeps a scenario's messages
// consistent, the scenario files, the stamped load mode on a fake clock and the corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/client/loadevent.h"
#include "peers/opc/call_side.h"
#include "peers/opc/opc_corpus.h"
#include "peers/opc/opc_standin.h"
#include "peers/opc/opc_wire.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_env.h"

namespace opcpeer {
namespace {

using Bytes = std::vector<uint8_t>;
// This is how a -1 written by a script line shows as an unsigned word.
constexpr uint32_t kMinus1 = 0xFFFFFFFF;

struct Message {
    // The fake clock's monotonic time at the moment of the send.
    int64_t at;
    uint8_t type;
    Bytes body;  // after the ServerNumber word
};

// A stand-in whose messages to the server are kept.
class CallStandIn : public testsupport::FakeClockTest {
protected:
    std::mutex mu_;
    std::vector<Message> sent_;
    std::vector<std::string> lines_;
    StandIn opc_{[this](uint8_t, uint8_t type, const Bytes& p) {
                     std::lock_guard<std::mutex> g(mu_);
                     // The first four bytes of the payload, the ServerNumber word, are dropped, so
                     // every offset in the tests counts from the start of the message body.
                     sent_.push_back({plat::MonotonicNs(), type, Bytes(p.begin() + 4, p.end())});
                     return true;
                 },
                 [this](const std::string& line) {
                     std::lock_guard<std::mutex> g(mu_);
                     lines_.push_back(line);
                 },
                 10};

    // Runs the lines; none may be refused.
    void Play(const std::string& script) {
        std::istringstream in(script);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) EXPECT_TRUE(opc_.RunLine(line, ++n));
        // Any log line with "script line" or "error" in it means a line was refused or failed,
        // even when RunLine returned true.
        EXPECT_EQ(Errors(), "");
    }
    std::string Errors() {
        std::lock_guard<std::mutex> g(mu_);
        std::string e;
        for (const auto& l : lines_)
            if (l.find("script line") != std::string::npos || l.find("error") != std::string::npos) e += l + "\n";
        return e;
    }
    // After recording a failure, it returns an empty Message when nothing was sent, so the caller
    // does not touch an empty vector.
    Message Last() {
        std::lock_guard<std::mutex> g(mu_);
        EXPECT_FALSE(sent_.empty());
        return sent_.empty() ? Message{} : sent_.back();
    }
    CstaEvent LastCsta() {
        const Message m = Last();
        // Only a CTI_CSTA message can be parsed into a CstaEvent, so any other last type fails
        // here first.
        EXPECT_EQ(m.type, kCstaMessage);
        CstaEvent e;
        std::string error;
        EXPECT_TRUE(ReadEvent(m.body.data(), m.body.size(), &e, &error)) << error;
        return e;
    }
    std::vector<Message> Sent() {
        std::lock_guard<std::mutex> g(mu_);
        return sent_;
    }
};

// One value expected at a place of the message: the body ('b'), the raw ('r') or OPC ('o')
// private data, or the message's own offset ('m', the header and the area).
struct At {
    // The block letter selects the place: 'b' is the body, 'r' is the raw data, 'o' is the OPC
    // private data, and any other letter means the message's own offset (the header and the area).
    char block;
    size_t offset;
    uint32_t word = 0;
    const char* text = nullptr;  // a NUL-ended text there instead of a word
    bool half = false;
};

// Reads the word, or the 16-bit half, found at the place named by at; for a text it also copies
// the text into *text. An offset past the block records a failure and returns 0.
uint32_t WordAt(const CstaEvent& e, const At& at, std::string* text) {
    const Bytes* b = at.block == 'b' ? &e.body : at.block == 'r' ? &e.raw : at.block == 'o' ? &e.opc : nullptr;
    if (!b) {
        // The area words, from message offset 32.
        EXPECT_GE(at.offset, 32u);
        // Area words start at message offset 32, so for example offset 48 gives area[(48 - 32) /
        // 4], which is area[4].
        return e.area[(at.offset - 32) / 4];
    }
    // A text needs at least 1 byte in the block, a half 2 bytes, and a word 4.
    if (at.offset + (at.text ? 1 : at.half ? 2 : 4) > b->size()) {
        ADD_FAILURE() << "offset " << at.offset << " past a block of " << b->size();
        return 0;
    }
    if (at.text) *text = GetText(b->data() + at.offset, b->size() - at.offset);
    return at.half ? LoadLE16(b->data() + at.offset) : LoadLE32(b->data() + at.offset);
}

struct FormCase {
    const char* line;
    uint16_t eventClass, eventType;
    // The size the body must have for the event's class and type.
    size_t bodySize, opcSize;  // opcSize SIZE_MAX: not checked
    std::vector<At> want;
};

// Calls c1 (2001, 4001 to 4002) and c2 (2002, 4002 to 4003), both talking.
const char kTwoCalls[] = R"(call c1 id=2001 src=4001 dst=4002
csta established c1 answering=4002
call c2 id=2002 src=4002 dst=4003
csta established c2 answering=4003)";

TEST_F(CallStandIn, EachFormPutsItsFieldsWhereTheTablesSay) {
    // In the bodies, device texts begin at 8, 76, 148, 220 and 292, each 64 bytes, and each is
    // followed by words before the next. trunkused=T12/70/0 puts "T12" at 76 and 70 at 140, 64
    // bytes on. A value left out is expected as 0 or kMinus1, as in the established cause at 368.
    const FormCase cases[] = {
        {"csta delivered c1 alerting=4005 calling=4001 called=8000 redirect=- lcs=2 cause=22 multialert=1 line=3 "
         "sg=0x80000011 sgid=9101 trunk=12 trunkgroup=4 service=6001 serviceid=7001 incoming=0 linetype=9",
         4, 57, 372, 0,
         {{'b', 4, 2001}, {'b', 8, 0, "4005"}, {'b', 72, 0}, {'b', 76, 0, "4005"}, {'b', 144, 0},
          {'b', 148, 0, "4001"}, {'b', 220, 0, "8000"}, {'b', 292, 0, ""}, {'b', 360, 1}, {'b', 364, 2},
          {'b', 368, 22}, {'m', 32, 6001}, {'m', 36, 7001}, {'m', 40, 0}, {'m', 44, 3}, {'m', 48, 9},
          {'m', 52, 1}, {'m', 56, 0x80000011}, {'m', 60, 9101}, {'m', 64, 12}, {'m', 68, 4}}},
        {"csta established c1 answering=4002 remq=1 line=2 sg=17 sgid=9101 trunk=5", 4, 59, 372, 0,
         {{'b', 8, 0, "4002"}, {'b', 76, 0, "4002"}, {'b', 148, 0, "4001"}, {'b', 220, 0, "4002"},
          {'b', 364, 3}, {'b', 368, kMinus1}, {'m', 32, 2}, {'m', 48, 17}, {'m', 52, 9101}, {'m', 56, 1},
          {'m', 60, 5}}},
        {"csta originated c1 calling=4001 called=4002 lcs=1 sg=17", 4, 63, 228, 0,
         {{'b', 8, 0, "4001"}, {'b', 76, 0, "4001"}, {'b', 148, 0, "4002"}, {'b', 220, 1}, {'m', 48, 17}}},
        {"csta service-initiated c1 agentext=4001 linetype=9 service=6001", 4, 66, 84, 0,
         {{'b', 8, 0, "4001"}, {'b', 76, 1}, {'b', 80, kMinus1}, {'m', 36, 9}, {'m', 40, 6001},
          {'m', 56, 0x31303034}}},  // "4001" as the area's text
        {"csta held c1 holding=4002 cause=1000", 4, 61, 156, 0,
         {{'b', 8, 0, "4002"}, {'b', 76, 0, "4002"}, {'b', 148, 4}, {'b', 152, 1000}}},
        {"csta retrieved c1 retrieving=4002", 4, 65, 156, 0, {{'b', 76, 0, "4002"}, {'b', 148, 3}}},
        {"csta diverted c1 diverting=4002 newdest=4009 service=6001", 4, 58, 228, 0,
         {{'b', 8, 0, "4009"}, {'b', 76, 0, "4002"}, {'b', 148, 0, "4009"}, {'b', 220, 2}, {'m', 32, 6001}}},
        {"csta failed c1 failing=4009 called=4009 cause=3", 4, 60, 228, 0,
         {{'b', 76, 0, "4009"}, {'b', 148, 0, "4009"}, {'b', 220, 6}, {'b', 224, 3}}},
        {"csta network-reached c1 trunkused=T12/70/0 line=-1 trunk=12 trunkgroup=3", 4, 62, 228, 0,
         {{'b', 8, 0, "T12"}, {'b', 76, 0, "T12"}, {'b', 140, 70}, {'m', 32, kMinus1}, {'m', 40, 12},
          {'m', 44, 3}}},
        {"csta connection-cleared c1 releasing=4002 callaction=1 cause=16", 4, 56, 156, 0,
         {{'b', 8, 0, "4002"}, {'b', 76, 0, "4002"}, {'b', 148, 0}, {'b', 152, 16}, {'m', 32, 1}}},
        {"csta call-cleared c1 cause=16", 4, 54, 84, 0,
         {{'b', 4, 2001}, {'b', 8, 0, "4001"}, {'b', 76, 0}, {'b', 80, 16}}},
        {"csta agent-greeting c1 greetingtype=welcome eventcode=7 pec=99", 4, 158, 120, 0,
         {{'b', 76, 0, "welcome"}, {'b', 112, 7}, {'b', 116, 99}}},
        {"csta recording-failed c1 recording=REC1 cause=8", 4, 207, 152, 0,
         {{'b', 76, 0, "REC1"}, {'b', 148, 8}}},
        {"csta recording-target-info c1 recording=REC1 rti.rectype=1 rti.addr=10.0.0.50", 4, 208, 148, SIZE_MAX,
         {{'b', 76, 0, "REC1"}, {'o', 8, 1}}},
        {"csta dequeued c1 groups=17/9101,-1/0 numqueued=1 service=6001", 6, 93, 4, 80,
         {{'o', 0, 8}, {'o', 4, 2001}, {'o', 8, 0, "4001"}, {'o', 76, 0}, {'m', 32, 6001}, {'m', 40, 1},
          {'m', 44, 2}, {'m', 48, 17}, {'m', 52, 9101}, {'m', 56, kMinus1}}},
        {"csta party-update c1 agentext=4002 src=1 lcs=2 sg=17 line=1 linetype=10 calltype=6 sgid=9101 "
         "connected=2001/5551000/0",
         6, 93, 4, 368,
         {{'o', 0, 13}, {'o', 4, 2001}, {'o', 8, 0, "4002"}, {'o', 76, 1}, {'o', 80, 2}, {'o', 84, 0, "4002"},
          {'o', 148, 17}, {'o', 152, 1}, {'o', 156, 10}, {'o', 296, 2001}, {'o', 300, 0, "5551000"},
          {'m', 32, 6}, {'m', 36, 9101}}},
        {"csta rtp-started c1 device=4002 port=16384 address=10.0.0.12 direction=1 rtptype=2 bitrate=64 echo=1 "
         "packetsize=20 payload=8",
         6, 93, 4, 172,
         {{'o', 0, 22}, {'o', 4, 0, "4002"}, {'o', 72, 0}, {'o', 76, 16384}, {'o', 80, 0, "10.0.0.12"},
          {'o', 144, 1}, {'o', 148, 2}, {'o', 152, 64}, {'o', 156, 1}, {'o', 160, 20}, {'o', 164, 8},
          {'o', 168, 2001}}},
        {"csta rtp-stopped c1 device=4777/0/0 port=16386 direction=1", 6, 93, 4, 152,
         {{'o', 0, 23}, {'o', 4, 0, "4777"}, {'o', 76, 16386}, {'o', 144, 1}, {'o', 148, 2001}}},
    };
    // c1 and c2 must exist before any csta line can name them.
    Play(kTwoCalls);
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(opc_.RunLine(c.line, 1));
        ASSERT_EQ(Errors(), "");
        const CstaEvent e = LastCsta();
        EXPECT_EQ(e.eventClass, c.eventClass);
        EXPECT_EQ(e.eventType, c.eventType);
        EXPECT_EQ(e.body.size(), c.bodySize);
        if (c.opcSize != SIZE_MAX) {
            EXPECT_EQ(e.opc.size(), c.opcSize);
        }
        // Every form here carries peripheral 5000 in both the body and the header, and MR domain
        // 1.
        EXPECT_EQ(e.peripheralID, 5000u);
        EXPECT_EQ(e.headerPeripheralID, 5000u);
        EXPECT_EQ(e.mrDomainID, 1u);
        for (const At& at : c.want) {
            SCOPED_TRACE(std::string(1, at.block) + "@" + std::to_string(at.offset));
            std::string text;
            const uint32_t word = WordAt(e, at, &text);
            // When a text is expected, the word read at the same offset is ignored.
            if (at.text) EXPECT_EQ(text, at.text);
            else EXPECT_EQ(word, at.word);
        }
    }
}

TEST_F(CallStandIn, PartyListsLieInTheRawDataWithTheirCountAndOffset) {
    Play(kTwoCalls);
    struct Case {
        const char* line;
        uint16_t type;
        std::vector<std::vector<std::string>> entries;  // callID, device, static device, status
        uint32_t count, offset, numParties;
    };
    // The form "2001/5551000/0/-" leaves the static device empty and gives status 1. The lying
    // case states a count of 7 and an offset of 2000 with a single entry in the raw data.
    const Case cases[] = {
        {"csta conferenced c1 primary=c1@4002 secondary=c2@4002 controller=4002 added=4003 "
         "parties=2001/4003/0,2001/4002/0,2001/5551000/0/- numparties=3",
         55,
         {{"2001", "4003", "4003", "0"}, {"2001", "4002", "4002", "0"}, {"2001", "5551000", "", "1"}},
         3, 0, 3},
        {"csta transferred c1 primary=c1@4002 secondary=2002/4002/0 transferring=4002 transferred=4003 "
         "parties=2002/4003/0/4003/0/0",
         67, {{"2002", "4003", "4003", "0"}}, 1, 0, 0},
        // What a lying OPC sends: a count beyond its entries, an offset past the block.
        {"csta conferenced c1 primary=c1@4002 secondary=c2@4002 parties=2001/4003/0 count=7 offset=2000", 55,
         {{"2001", "4003", "4003", "0"}}, 7, 2000, 1},
        {"csta conferenced c1 primary=c1@4002 secondary=c2@4002 count=0", 55, {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(opc_.RunLine(c.line, 1));
        ASSERT_EQ(Errors(), "");
        const CstaEvent e = LastCsta();
        ASSERT_EQ(e.eventType, c.type);
        // Both the conference and the transfer have 308-byte bodies, with the party count at 292,
        // the offset at 296 and the LCS at 300.
        ASSERT_EQ(e.body.size(), 308u);
        EXPECT_EQ(GetText(e.body.data() + 8, 64), "4002");   // primaryOldCall
        EXPECT_EQ(LoadLE32(e.body.data() + 292), c.count);  // party count
        EXPECT_EQ(LoadLE32(e.body.data() + 296), c.offset);
        EXPECT_EQ(LoadLE32(e.body.data() + 300), 3u);       // LCS
        if (c.type == 55) {
            EXPECT_EQ(e.area[4], c.numParties);  // NumParties, message offset 48
        }
        // Each party takes 144 bytes of raw data: the call id, the device text at 4, the static
        // device text at 72 and the status at 140.
        ASSERT_EQ(e.raw.size(), 144 * c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            const uint8_t* p = e.raw.data() + 144 * i;
            EXPECT_EQ(LoadLE32(p), std::stoul(c.entries[i][0]));
            EXPECT_EQ(GetText(p + 4, 64), c.entries[i][1]);
            EXPECT_EQ(GetText(p + 72, 64), c.entries[i][2]);
            EXPECT_EQ(LoadLE32(p + 140), std::stoul(c.entries[i][3]));
        }
        // The header names the resulting connection: entry 0, or the primary without one.
        if (!c.entries.empty()) {
            EXPECT_EQ(e.callID, std::stoul(c.entries[0][0]));
        }
        // A conference or a transfer takes the secondary call into the primary, as the call table
        // test shows, so both calls are made again for the next case.
        Play(kTwoCalls);
    }
}

TEST_F(CallStandIn, QueuedNamesItsQueuesAndSkillGroupPairs) {
    Play(kTwoCalls);
    ASSERT_TRUE(opc_.RunLine(
        "csta queued c1 queues=5001,5002 calling=5551000 groups=17/9101,0x81000012/9102 numqueued=70000 cause=22", 1));
    CstaEvent e = LastCsta();
    ASSERT_EQ(e.eventType, 64);
    ASSERT_EQ(e.body.size(), 376u);
    // The two queues are joined by a space in one text.
    EXPECT_EQ(GetText(e.body.data() + 76, 64), "5001 5002");  // queue
    EXPECT_EQ(LoadLE32(e.body.data() + 140 + 4), 0u);         // provided
    EXPECT_EQ(GetText(e.body.data() + 148, 64), "5551000");   // callingDevice
    EXPECT_EQ(LoadLE32(e.body.data() + 368), 5u);             // LCS after the 16-bit count
    EXPECT_EQ(LoadLE32(e.body.data() + 372), 22u);
    // Area words 0 and 1 are unset (kMinus1). Word 2 is numqueued, word 3 is the number of pairs,
    // and the skill group pairs follow from word 4.
    const uint32_t area[] = {kMinus1, kMinus1, 70000, 2, 17, 9101, 0x81000012, 9102};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(e.area[i], area[i]) << i;
    // A count above the area's twenty pairs, and no pair at all.
    ASSERT_TRUE(opc_.RunLine("csta queued c1 queues=5001 groups=17/9101 numgroups=25", 2));
    e = LastCsta();
    EXPECT_EQ(e.area[3], 25u);
    // -3 is stored as 0xFFFFFFFD, which is kMinus1 - 2.
    ASSERT_TRUE(opc_.RunLine("csta queued c1 queues=5001 groups=17/9101 numgroups=-3", 3));
    EXPECT_EQ(LastCsta().area[3], kMinus1 - 2);
    ASSERT_TRUE(opc_.RunLine("csta dequeued c1 groups=17/9101", 4));
    EXPECT_EQ(Errors(), "");
}

TEST_F(CallStandIn, FieldOverridesAndShortBlocksStillGo) {
    Play(kTwoCalls);
    struct Case {
        const char* line;
        size_t body, raw, opc;
        At at;
    };
    // bodylen, opclen and rawlen cut a block to the stated size, and the fields left inside it
    // keep their places. Overrides such as u32@, area0, opc.u32@ and raw.u32@ write straight into
    // a block.
    const Case cases[] = {
        {"csta delivered c1 u32@364=9", 372, 0, 0, {'b', 364, 9}},
        {"csta delivered c1 bodylen=40", 40, 0, 0, {'b', 4, 2001}},
        {"csta delivered c1 area0=77", 372, 0, 0, {'m', 32, 77}},
        {"csta dequeued c1 opclen=20", 4, 0, 20, {'o', 0, 8}},
        {"csta party-update c1 opclen=100 opc.u32@76=5", 4, 0, 100, {'o', 76, 5}},
        {"csta rtp-started c1 opclen=8", 4, 0, 8, {'o', 0, 22}},
        {"csta conferenced c1 primary=c1@4002 parties=2001/4003/0 rawlen=100 raw.u32@0=9", 308, 100, 0,
         {'r', 0, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(opc_.RunLine(c.line, 1));
        ASSERT_EQ(Errors(), "");
        const CstaEvent e = LastCsta();
        EXPECT_EQ(e.body.size(), c.body);
        EXPECT_EQ(e.raw.size(), c.raw);
        EXPECT_EQ(e.opc.size(), c.opc);
        std::string text;
        EXPECT_EQ(WordAt(e, c.at, &text), c.at.word);
    }
    // Bad lines send nothing.
    const size_t before = Sent().size();
    // Each bad line is refused before anything is sent. Among them are seven parties, 21 skill
    // group pairs against the area's twenty, offset 1400 against a 372-byte body, and cv11 where
    // cv10 is the highest used above.
    for (const char* bad : {"csta delivered", "csta nosuch c1", "csta delivered c9", "csta delivered c1 bogus=1",
                            "csta delivered c1 alerting=a/b", "csta delivered c1 lcs=x",
                            "csta delivered c1 s17=x", "csta delivered c1 u32@1400=1",
                            "csta conferenced c1 parties=1/a/0,2/b/0,3/c/0,4/d/0,5/e/0,6/f/0,7/g/0",
                            "csta queued c1 groups=" "1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1,"
                            "1/1,1/1,1/1,1/1,1/1",
                            "call-data c9", "call", "call-reclassified c1 id=x", "call-created c1 cv11=x"}) {
        SCOPED_TRACE(bad);
        (void)opc_.RunLine(bad, 1);
    }
    EXPECT_EQ(Sent().size(), before);
    std::lock_guard<std::mutex> g(mu_);
    // Each of the 14 bad lines logs exactly one "script line" message, since the lines run earlier
    // in this test left none.
    EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                            [](const std::string& l) { return l.find("script line") != std::string::npos; }),
              14);
}

// The padded strings of an OPC call message from `at` on.
std::vector<std::string> Strings(const Bytes& b, size_t at, size_t n, size_t* end = nullptr) {
    // Reads up to n strings with ReadPadded, each advancing at. A string that runs past the
    // message records a failure and ends the list early. *end gets the position after the last
    // string read.
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
        std::string s;
        if (!ReadPadded(b.data(), b.size(), &at, &s)) {
            ADD_FAILURE() << "string " << i << " runs past the message";
            break;
        }
        out.push_back(s);
    }
    if (end) *end = at;
    return out;
}

TEST_F(CallStandIn, OpcCallMessagesCarryTheirTablesFields) {
    // config 3 sets an ECC variable with id 1, which ecc.1 later fills. The call line sends the
    // created message, type 22.
    Play("config 3 var=1/40/0/0/1/0/user.case\n"
         "call c1 id=2601 src=4001 dst=4002 ptype=30 ani=5551000 dnis=8000 calltype=3 disp=2 campaign=7 "
         "queryrule=8 trunkgroup=9 key=150/2601/1 hint=4 cv1=first cv10=tenth ecc.1=case-17 "
         "history=desk1/100,desk2/200");
    Message m = Last();
    ASSERT_EQ(m.type, 22);
    const Bytes& b = m.body;
    ASSERT_GE(b.size(), 56u);
    // The fixed words: peripheral 5000; 16-bit ptype, history count, calltype and disp at 4 to 10;
    // campaign at 12, queryrule at 16, call id 2601 at 24, trunk group at 36, the key's three
    // words at 40 to 48, and the hint at 52.
    EXPECT_EQ(LoadLE32(b.data()), 5000u);
    EXPECT_EQ(LoadLE16(b.data() + 4), 30u);
    EXPECT_EQ(LoadLE16(b.data() + 6), 2u);  // history entries
    EXPECT_EQ(LoadLE16(b.data() + 8), 3u);
    EXPECT_EQ(LoadLE16(b.data() + 10), 2u);
    EXPECT_EQ(LoadLE32(b.data() + 12), 7u);
    EXPECT_EQ(LoadLE32(b.data() + 16), 8u);
    EXPECT_EQ(LoadLE32(b.data() + 24), 2601u);
    EXPECT_EQ(LoadLE32(b.data() + 28), 0u);
    EXPECT_EQ(LoadLE32(b.data() + 36), 9u);
    EXPECT_EQ(LoadLE32(b.data() + 40), 150u);
    EXPECT_EQ(LoadLE32(b.data() + 44), 2601u);
    EXPECT_EQ(LoadLE32(b.data() + 48), 1u);
    EXPECT_EQ(LoadLE32(b.data() + 52), 4u);
    size_t at = 0;
    // Twenty padded strings follow from offset 56: src, dst, ANI, DNIS at index 4, and cv1 to cv10
    // at indices 10 to 19.
    const std::vector<std::string> s = Strings(b, 56, 20, &at);
    ASSERT_EQ(s.size(), 20u);
    EXPECT_EQ(s[0], "4001");
    EXPECT_EQ(s[1], "4002");
    EXPECT_EQ(s[2], "5551000");
    EXPECT_EQ(s[4], "8000");
    EXPECT_EQ(s[10], "first");
    EXPECT_EQ(s[19], "tenth");
    // ECC: its length, id 1 and the value, NUL fill to a multiple of 4.
    ASSERT_GE(b.size(), at + 4);
    // The ECC length is 12: the 4-byte id plus "case-17" with its NUL, padded to 8.
    const uint32_t ecc = LoadLE32(b.data() + at);
    EXPECT_EQ(ecc, 4u + 8u);
    EXPECT_EQ(LoadLE32(b.data() + at + 4), 1u);
    EXPECT_EQ(GetText(b.data() + at + 8, 8), "case-17");
    // Skips the length word and the length rounded up to a multiple of 4: (12 + 3) & ~3 is 12, so
    // 16 bytes in all.
    at += 4 + ((ecc + 3) & ~3u);
    // Each history entry is a padded name followed by a 4-byte value. The two entries end the
    // body.
    const std::vector<std::string> sig = Strings(b, at, 1, &at);
    EXPECT_EQ(sig, std::vector<std::string>{"desk1"});
    EXPECT_EQ(LoadLE32(b.data() + at), 100u);
    at += 4;
    EXPECT_EQ(Strings(b, at, 1, &at), std::vector<std::string>{"desk2"});
    EXPECT_EQ(LoadLE32(b.data() + at), 200u);
    EXPECT_EQ(at + 4, b.size());

    // nhistory=-3 and ecclen=5000 write those counts without any data to match them, so the
    // message states more than it holds.
    Play("call-data c1 ani=5551002 active=0 srclcs=3 dstlcs=2 hint=5 srcext=4001 dstext=4002 nhistory=-3 "
         "ecclen=5000");
    m = Last();
    ASSERT_EQ(m.type, 24);
    EXPECT_EQ(LoadLE16(m.body.data() + 6), 0xFFFDu);  // the count OPC stated
    EXPECT_EQ(LoadLE32(m.body.data() + 20), 2601u);
    // The 16-bit fields: active at 28, the hint at 52, and the source and destination LCS at 54
    // and 56.
    EXPECT_EQ(LoadLE16(m.body.data() + 28), 0u);
    EXPECT_EQ(LoadLE16(m.body.data() + 52), 5u);
    EXPECT_EQ(LoadLE16(m.body.data() + 54), 3u);
    EXPECT_EQ(LoadLE16(m.body.data() + 56), 2u);
    // Twenty-two padded strings follow from offset 60: the ANI is string 2, and the source and
    // destination extensions are strings 20 and 21.
    const std::vector<std::string> u = Strings(m.body, 60, 22, &at);
    ASSERT_EQ(u.size(), 22u);
    EXPECT_EQ(u[2], "5551002");
    EXPECT_EQ(u[20], "4001");
    EXPECT_EQ(u[21], "4002");
    EXPECT_EQ(LoadLE32(m.body.data() + at), 5000u);  // a lying ECC length

    struct StateCase {
        const char* line;
        uint8_t type;
        uint32_t callID, devType, hint;
        const char* device;
    };
    // Types 26, 27 and 23 share one shape: call id at 8, device type at 12, hint at 16, and one
    // padded device string that ends the body. The device defaults to the call's source, 4001.
    const StateCase states[] = {
        {"call-deactivated c1", 26, 2601, 0, 0, "4001"},
        {"call-reactivated c1 hint=1", 27, 2601, 0, 1, "4001"},
        {"call-terminated c1 id=-1 dev= devtype=-1 hint=2", 23, kMinus1, kMinus1, 2, ""},
    };
    for (const StateCase& c : states) {
        SCOPED_TRACE(c.line);
        Play(c.line);
        m = Last();
        EXPECT_EQ(m.type, c.type);
        EXPECT_EQ(LoadLE32(m.body.data()), 5000u);
        EXPECT_EQ(LoadLE32(m.body.data() + 8), c.callID);
        EXPECT_EQ(LoadLE32(m.body.data() + 12), c.devType);
        EXPECT_EQ(LoadLE32(m.body.data() + 16), c.hint);
        EXPECT_EQ(Strings(m.body, 20, 1, &at), std::vector<std::string>{c.device});
        EXPECT_EQ(at, m.body.size());
    }
    Play("call c2 id=2701 src=4001 dst=4002\n"
         "call-reclassified c2 id=2702 src=4005 dst=4006 dsttype=1 hint=3");
    m = Last();
    ASSERT_EQ(m.type, 25);
    // The words are the peripheral, 0, the old id 2701, the new id 2702, 0, 0, dsttype 1 and hint
    // 3. The strings after them are the old source and the new source and destination.
    const uint32_t words[] = {5000, 0, 2701, 2702, 0, 0, 1, 3};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(LoadLE32(m.body.data() + 4 * i), words[i]) << i;
    EXPECT_EQ(Strings(m.body, 32, 3, &at), (std::vector<std::string>{"4001", "4005", "4006"}));
    EXPECT_EQ(at, m.body.size());

    // The override u32@0 replaces the peripheral. The call id 2702 comes from the
    // reclassification.
    Play("call-type-changed c2 calltypeid=77 u32@0=5001");
    m = Last();
    ASSERT_EQ(m.type, 111);
    const uint32_t typed[] = {5001, 2702, 0, 77};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(LoadLE32(m.body.data() + 4 * i), typed[i]) << i;
    EXPECT_EQ(Strings(m.body, 16, 1, &at), std::vector<std::string>{"4005"});
}

// The scenario files: each plays without a refused line, and a call's messages agree.
std::string ReadScenario(const std::string& name) {
    // PARLO_SCENARIO_DIR has to be defined when this file is compiled; it names the directory the
    // scenario files are read from.
    std::ifstream in(std::string(PARLO_SCENARIO_DIR) + "/" + name);
    EXPECT_TRUE(in) << name;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(CallStandIn, EveryScenarioPlaysAndEachCallBeginsWithItsCreatedMessage) {
    for (const auto& entry : std::filesystem::directory_iterator(PARLO_SCENARIO_DIR)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        {
            std::lock_guard<std::mutex> g(mu_);
            // Messages from the scenario before would otherwise be counted against this one.
            sent_.clear();
        }
        Play(ReadScenario(name));
        // Every CSTA message of a call that the stand-in announced follows its created message.
        std::set<uint32_t> created;
        // The calls are collected in send order, so a CSTA event sent before its created message
        // (type 22) is still reported.
        for (const Message& m : Sent()) {
            if (m.type == 22) created.insert(LoadLE32(m.body.data() + 24));
            if (m.type != kCstaMessage) continue;
            CstaEvent e;
            std::string error;
            ASSERT_TRUE(ReadEvent(m.body.data(), m.body.size(), &e, &error)) << error;
            EXPECT_EQ(e.peripheralID, 5000u);
            // Only MR domain 1 is checked here; any other domain counts as a task.
            const bool task = e.mrDomainID != 1;
            const bool unknownOnPurpose = e.callID == 2502;  // the party update of an unknown call
            // The RTP start and stop are private types 22 and 23, read from the first byte of the
            // OPC data.
            const bool rtp = e.eventClass == 6 && e.opc.size() >= 4 && (e.opc[0] == 22 || e.opc[0] == 23);
            if (!task && !unknownOnPurpose && !rtp) {
                // A conference (55) or a transfer (67) may name the resulting call by an id that
                // no created message announced, such as entry 0's 2209 in the call table test.
                EXPECT_TRUE(created.count(e.callID) || e.eventType == 55 || e.eventType == 67)
                    << "call " << e.callID << " type " << e.eventType;
            }
        }
    }
}

TEST_F(CallStandIn, TheBasicLifeNamesOneCallAndItsPartiesThroughout) {
    Play(ReadScenario("basic-life.opc"));
    struct Step {
        uint16_t type;
        const char* device;  // the main connection's, in the header and the body
    };
    // In order: service initiated, originated, delivered, established, held, retrieved, connection
    // cleared and call cleared, each with the device of its main connection.
    const Step steps[] = {{66, "4001"}, {63, "4001"}, {57, "4002"}, {59, "4002"},
                          {61, "4002"}, {65, "4002"}, {56, "4002"}, {54, "4001"}};
    std::vector<CstaEvent> events;
    for (const Message& m : Sent()) {
        if (m.type == 22) {
            // The created message has to come before every CSTA event of the call.
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(LoadLE32(m.body.data() + 24), 2001u);
        }
        if (m.type != kCstaMessage) continue;
        CstaEvent e;
        std::string error;
        ASSERT_TRUE(ReadEvent(m.body.data(), m.body.size(), &e, &error)) << error;
        events.push_back(e);
    }
    ASSERT_EQ(events.size(), std::size(steps));
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        const CstaEvent& e = events[i];
        EXPECT_EQ(e.eventType, steps[i].type);
        EXPECT_EQ(e.callID, 2001u);
        // The header's second string and the body text at 8 must both name the step's device.
        EXPECT_EQ(e.strings[1], steps[i].device);
        EXPECT_EQ(LoadLE32(e.body.data() + 4), 2001u);
        EXPECT_EQ(GetText(e.body.data() + 8, 64), steps[i].device);
    }
}

TEST(CallTable, FollowsAConferenceAndATransfer) {
    CallSide side;
    // Runs one line against the table alone. Its outgoing messages are discarded, and only success
    // is checked.
    auto run = [&](const std::string& line) {
        std::vector<std::string> args;
        EXPECT_TRUE(SplitWords(line, &args));
        std::vector<Outgoing> out;
        OutgoingStream stream;
        std::string error;
        EXPECT_TRUE(side.RunCommand(args, &out, &stream, &error)) << line << ": " << error;
    };
    // Gives the call id followed by "device=state" for each party, in the table's order.
    auto states = [&](const std::string& name) {
        CallEntry c;
        EXPECT_TRUE(side.Find(name, &c)) << name;
        std::string s = std::to_string(c.callID) + ":";
        for (const CallParty& p : c.parties) s += " " + p.device + "=" + std::to_string(p.state);
        return s;
    };
    run("call c1 id=2201 src=5551000 dst=4002");
    run("csta delivered c1 alerting=4002");
    // After the delivered line, the caller is in state 3 and the alerting device 4002 in state 2.
    EXPECT_EQ(states("c1"), "2201: 5551000=3 4002=2");
    run("csta established c1");
    run("csta held c1");
    EXPECT_EQ(states("c1"), "2201: 5551000=3 4002=4");
    run("call c2 id=2202 src=4002 dst=4003");
    run("csta delivered c2 alerting=4003");
    run("csta established c2");
    // The conference takes c2 in under entry 0's ID; the held party talks again.
    run("csta conferenced c1 primary=c1@4002 secondary=c2@4002 parties=2209/4003/0,2209/4002/0");
    // The call takes entry 0's id 2209, the held 4002 is back in state 3, 4003 joins, and c2
    // leaves the table.
    EXPECT_EQ(states("c1"), "2209: 5551000=3 4002=3 4003=3");
    CallEntry c2;
    EXPECT_FALSE(side.Find("c2", &c2));
    run("csta connection-cleared c1");  // the last party that answered: 4002
    EXPECT_EQ(states("c1"), "2209: 5551000=3 4003=3");
    run("call c3 id=2301 src=4003 dst=4004");
    run("csta established c3 answering=4004");
    // The transfer takes c1 into c3, under c3's own id 2301. The transferring device 4003 leaves,
    // and 4004 and 5551000 remain.
    run("csta transferred c3 primary=c1@4003 secondary=c3@4003 transferring=4003 parties=2301/5551000/0");
    EXPECT_EQ(states("c3"), "2301: 4004=3 5551000=3");
    CallEntry c1;
    EXPECT_FALSE(side.Find("c1", &c1));  // the transfer took the primary in
    run("call-reclassified c3 id=2400 src=4004");
    // A reclassification changes only the id and keeps the parties.
    EXPECT_EQ(states("c3"), "2400: 4004=3 5551000=3");
    run("call-terminated c3");
    CallEntry c3;
    EXPECT_FALSE(side.Find("c3", &c3));
}

// The load mode on a fake clock.
class CallLoad : public CallStandIn {
protected:
    // Counts under the lock, since the line that sends runs on another thread.
    size_t CountOf(uint8_t type) {
        std::lock_guard<std::mutex> g(mu_);
        return static_cast<size_t>(
            std::count_if(sent_.begin(), sent_.end(), [&](const Message& m) { return m.type == type; }));
    }
};

TEST_F(CallLoad, DeliveredEventsGoAtTheirRateStampedInTheLastRedirectionDevice) {
    clock_.SetMonotonicNs(7'000'000'000);
    // 4 a second over 2 calls created first: events at 0, 0.25, 0.5, 0.75 and 1 s.
    std::thread script([this] { (void)opc_.RunLine("call-events 4 5 calls=2 first=900 periph=5001", 1); });
    // call-events runs on its own thread, so the fake clock can be moved on while the line waits
    // between sends. AdvanceUntil moves the clock until five CSTA messages have gone.
    ASSERT_TRUE(clock_.AdvanceUntil([this] { return CountOf(kCstaMessage) == 5; }));
    script.join();
    const std::vector<Message> sent = Sent();
    // Two created messages go first, both at the starting time, followed by the five delivered
    // events.
    ASSERT_EQ(sent.size(), 7u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(sent[i].type, 22);
        EXPECT_EQ(sent[i].at, 7'000'000'000);
        EXPECT_EQ(LoadLE32(sent[i].body.data()), 5001u);
        EXPECT_EQ(LoadLE32(sent[i].body.data() + 24), 900 + i);
    }
    for (size_t i = 2; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const Message& m = sent[i];
        // At 4 a second each event comes 250,000,000 ns after the one before, so the third message
        // (i = 2) goes at 7,000,000,000.
        EXPECT_EQ(m.at, 7'000'000'000 + static_cast<int64_t>(i - 2) * 250'000'000);
        CstaEvent e;
        std::string error;
        ASSERT_TRUE(ReadEvent(m.body.data(), m.body.size(), &e, &error)) << error;
        EXPECT_EQ(e.eventType, 57);
        EXPECT_EQ(e.peripheralID, 5001u);
        // The events take turns between the two calls: 900, 901, 900 and so on.
        EXPECT_EQ(e.callID, 900 + (i - 2) % 2);
        // The stamp text for the send time is written into the last redirection device, and
        // parloload::FindStamp reads the same time back from the body.
        EXPECT_EQ(GetText(e.body.data() + 292, 64), SendStamp(m.at));  // lastRedirectionDevice
        EXPECT_EQ(LoadLE32(e.body.data() + 360), 0u);                 // provided
        EXPECT_EQ(LoadLE32(e.body.data() + 364), 2u);
        EXPECT_EQ(GetText(e.body.data() + 76, 64), e.strings[1]);      // alerting at the main connection
        EXPECT_EQ(parloload::FindStamp(m.body.data(), m.body.size()), m.at);
    }
    std::lock_guard<std::mutex> g(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    // The log line reports the count paced out of the count asked for, with the first call.
    EXPECT_NE(all.find("send CTI_CSTA_MESSAGE paced 5/5 delivered call 900 stamp @@"), std::string::npos) << all;
}

TEST_F(CallLoad, WholeLivesInterleaveAndStampEveryCstaEvent) {
    // As fast as the link takes them: no wait, the clock never moves.
    clock_.SetMonotonicNs(1'000);
    // At rate 0 nothing waits, so the line returns after sending everything. The clock stays at
    // 1,000 ns and every stamp reads that time.
    ASSERT_TRUE(opc_.RunLine("call-events 0 10 calls=2 form=life first=40", 1));
    const std::vector<Message> sent = Sent();
    // created x2, delivered x2, established x2, connection cleared x2, call cleared x2, then
    // the next round's created x2 and delivered x2: ten CSTA events.
    const std::vector<int> want = {22, 57, 59, 56, 54, 22, 57};
    // Messages come in pairs, one per call, so want[i / 2] gives each message's expected type and
    // 40 + i % 2 its call.
    ASSERT_EQ(sent.size(), 14u);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const Message& m = sent[i];
        const int type = want[i / 2];
        if (type == 22) {
            ASSERT_EQ(m.type, 22);
            EXPECT_EQ(LoadLE32(m.body.data() + 24), 40 + i % 2);
            continue;
        }
        CstaEvent e;
        std::string error;
        ASSERT_EQ(m.type, kCstaMessage);
        ASSERT_TRUE(ReadEvent(m.body.data(), m.body.size(), &e, &error)) << error;
        EXPECT_EQ(e.eventType, type);
        EXPECT_EQ(e.callID, 40 + i % 2);
        const std::string stamp = SendStamp(1'000);
        EXPECT_EQ(parloload::FindStamp(m.body.data(), m.body.size()), 1'000);
        switch (type) {
            case 57:
            // Delivered and established carry the stamp in the last redirection device at 292.
            case 59: EXPECT_EQ(GetText(e.body.data() + 292, 64), stamp); break;
            case 56:
                EXPECT_EQ(GetText(e.body.data() + 76, 64), stamp);  // releasingDevice
                EXPECT_EQ(e.area[0], 1u);                           // the call persists
                EXPECT_NE(GetText(e.body.data() + 8, 64), stamp);   // the dropped party is real
                break;
            case 54:
                // The call-cleared event carries the stamp both in the body's device at 8 and in
                // the header's second string.
                EXPECT_EQ(GetText(e.body.data() + 8, 64), stamp);
                EXPECT_EQ(e.strings[1], stamp);
                break;
        }
    }
    // The refused lines: no arguments, rate 100001, 0 events, an unknown form, calls=0,
    // calls=100001, a rate that is not a number, and an unknown key. None of them may send.
    for (const char* bad : {"call-events", "call-events 100001 5", "call-events 5 0", "call-events 5 5 form=x",
                            "call-events 5 5 calls=0", "call-events 5 5 calls=100001", "call-events x 5",
                            "call-events 5 5 bogus=1"}) {
        SCOPED_TRACE(bad);
        (void)opc_.RunLine(bad, 1);
    }
    EXPECT_EQ(Sent().size(), 14u);
}

TEST(CallCorpus, HoldsEveryFormAndOpcCallMessage) {
    testsupport::TempDir dir("corpus");
    std::string error;
    // WriteCorpus writes one file per message into the temporary directory, named as the loops
    // below expect.
    ASSERT_TRUE(WriteCorpus(dir.str(), &error)) << error;
    for (const CallEventForm& f : CallEventForms()) {
        SCOPED_TRACE(f.name);
        const std::string bytes = testsupport::ReadFile(dir / (std::string("call-event-") + f.name));
        CstaEvent e;
        ASSERT_TRUE(ReadEvent(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &e, &error)) << error;
        EXPECT_EQ(e.eventType, f.eventType);
        // A form with a private type must have that type as the first word of its OPC data.
        if (f.privateType) {
            ASSERT_GE(e.opc.size(), 4u);
            EXPECT_EQ(LoadLE32(e.opc.data()), f.privateType);
        }
    }
    // The three task variants are expected in MR domain 5, each with a non-empty ECC.
    for (const char* task : {"established", "queued", "call-cleared"}) {
        const std::string bytes = testsupport::ReadFile(dir / (std::string("call-event-") + task + "-task"));
        CstaEvent e;
        ASSERT_TRUE(ReadEvent(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &e, &error)) << error;
        EXPECT_EQ(e.mrDomainID, 5u);
        EXPECT_FALSE(e.ecc.empty());
    }
    for (const char* name : {"opc-call-22-new", "opc-call-22-created", "opc-call-23-terminated", "opc-call-24-data",
                             "opc-call-25-reclassified", "opc-call-26-deactivated", "opc-call-27-reactivated",
                             "opc-call-111-type-changed"}) {
        SCOPED_TRACE(name);
        // Only the presence of each OPC call file is checked, with at least 20 bytes in it.
        EXPECT_GE(testsupport::ReadFile(dir / name).size(), 20u);
    }
}

}  // namespace
}  // namespace opcpeer
