// The stand-in's config-agents line: agent configuration records paged into as few
// CTI_CONFIGURE_REQ messages as the OPC link carries, each record whole in one message, then
// the key that makes the server apply them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "peers/opc/config_agents.h"
#include "peers/opc/opc_standin.h"
#include "peers/opc/opc_wire.h"
#include "platform/byteorder.h"

namespace opcpeer {
namespace {

using Bytes = std::vector<uint8_t>;

struct Walked {
    uint32_t skillTargetID, peripheralID;
    std::string loginID;
};

// Reads a table-5 record at `at` as the configuration tables lay it out: 48 bytes of
// numbers, nine strings (u16 length, characters, NUL, the next one (length + 6) & ~3 bytes
// after the length word), then the skill-group, media routing domain and service entries.
// False when it runs past `end`.
bool WalkAgentRecord(const Bytes& b, size_t end, size_t* at, Walked* out) {
    size_t p = *at;
    if (p + 48 > end) return false;
    const uint32_t groups = plat::LoadLE32(&b[p + 8]), mrds = plat::LoadLE32(&b[p + 12]);
    const int16_t services = static_cast<int16_t>(plat::LoadLE16(&b[p + 44]));
    out->skillTargetID = plat::LoadLE32(&b[p]);
    out->peripheralID = plat::LoadLE32(&b[p + 32]);
    p += 48;
    for (int s = 0; s < 9; ++s) {
        if (p + 2 > end) return false;
        const size_t length = plat::LoadLE16(&b[p]);
        if (p + 2 + length + 1 > end) return false;
        if (s == 2) out->loginID.assign(reinterpret_cast<const char*>(&b[p + 2]), length);
        p += (length + 6) & ~size_t{3};
    }
    p += 4 * size_t{groups} + 8 * size_t{mrds} + (services > 0 ? 4 * size_t(services) : 0);
    if (p > end) return false;
    *at = p;
    return true;
}

std::vector<Outgoing> RunLine(const std::string& line, bool wantOk, std::string* done = nullptr) {
    std::vector<std::string> args;
    EXPECT_TRUE(SplitWords(line, &args));
    std::vector<Outgoing> out;
    std::string said, error;
    EXPECT_EQ(wantOk, RunConfigAgents(args, &out, &said, &error)) << line << ": " << error;
    if (done) *done = said;
    return out;
}

TEST(ConfigAgentPages, EveryAgentArrivesOnceInFullMessagesThenTheKey) {
    struct Case {
        const char* line;
        uint32_t count, first, stid, periph, update;
    };
    const Case cases[] = {
        {"config-agents 1 9000", 1, 9000, 1009000, 5000, 1},
        {"config-agents 300 9000", 300, 9000, 1009000, 5000, 1},
        {"config-agents 20000 200000 periph=5001 stid=40 update=0", 20000, 200000, 40, 5001, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.line);
        std::string done;
        const std::vector<Outgoing> out = RunLine(tc.line, true, &done);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(0u, done.find("parlo-opc: config-agents set " + std::to_string(tc.count) + " agents")) << done;
        std::vector<Walked> agents;
        for (size_t m = 0; m + 1 < out.size(); ++m) {
            const Bytes& b = out[m].body;
            EXPECT_EQ(kConfigureReq, out[m].type);
            ASSERT_GE(b.size(), 16u);
            EXPECT_LE(b.size(), kMaxBody);
            EXPECT_EQ(1u, plat::LoadLE32(&b[0]));  // added
            EXPECT_EQ(5u, plat::LoadLE32(&b[4]));
            EXPECT_EQ(tc.update, plat::LoadLE32(&b[12]));
            const uint32_t num = plat::LoadLE32(&b[8]);
            size_t at = 16;
            for (uint32_t r = 0; r < num; ++r) {
                Walked w;
                ASSERT_TRUE(WalkAgentRecord(b, b.size(), &at, &w)) << "message " << m << " record " << r;
                agents.push_back(w);
            }
            EXPECT_EQ(b.size(), at) << "message " << m << ": bytes after its " << num << " records";
            // A message goes out only when the next record would not fit in it.
            if (m + 2 < out.size()) {
                const Bytes& next = out[m + 1].body;
                size_t first = 16;
                Walked w;
                ASSERT_TRUE(WalkAgentRecord(next, next.size(), &first, &w));
                EXPECT_GT(b.size() + (first - 16), kMaxBody) << "message " << m << " had room for one more";
            }
        }
        ASSERT_EQ(tc.count, agents.size());
        for (uint32_t i = 0; i < tc.count; ++i) {
            EXPECT_EQ(tc.stid + i, agents[i].skillTargetID);
            EXPECT_EQ(std::to_string(tc.first + i), agents[i].loginID);
            EXPECT_EQ(tc.periph, agents[i].peripheralID);
            if (HasFailure()) break;
        }
        // The key: one table-10 record, its 64-bit float at offset 40, with the same Update.
        const Bytes& key = out.back().body;
        ASSERT_EQ(16u + 48u, key.size());
        EXPECT_EQ(10u, plat::LoadLE32(&key[4]));
        EXPECT_EQ(1u, plat::LoadLE32(&key[8]));
        EXPECT_EQ(tc.update, plat::LoadLE32(&key[12]));
        double value = 0;
        const uint64_t bits = plat::LoadLE64(&key[16 + 40]);
        std::memcpy(&value, &bits, sizeof value);
        EXPECT_EQ(1.0, value);
    }
}

TEST(ConfigAgentPages, RecordsAreNeverSplitAcrossMessages) {
    // Record sizes against a body of 100 bytes (16 of them the envelope).
    struct Case {
        std::vector<size_t> sizes;
        std::vector<uint32_t> perMessage;  // empty: refused
    };
    const Case cases[] = {
        {{40, 40, 40}, {2, 1}},
        {{84, 84}, {1, 1}},      // exactly full
        {{30, 55, 2, 60}, {1, 2, 1}},
        {{85}, {}},              // one record larger than a message
        {{10, 85}, {}},
    };
    for (const Case& tc : cases) {
        std::vector<Bytes> records;
        for (size_t i = 0; i < tc.sizes.size(); ++i) records.emplace_back(tc.sizes[i], static_cast<uint8_t>(i + 1));
        const std::vector<Bytes> pages = PageConfigRecords(3, 7, 1, records, 100);
        ASSERT_EQ(tc.perMessage.size(), pages.size()) << ::testing::PrintToString(tc.sizes);
        Bytes all, joined;
        for (const Bytes& r : records) all.insert(all.end(), r.begin(), r.end());
        for (size_t i = 0; i < pages.size(); ++i) {
            EXPECT_LE(pages[i].size(), 100u);
            EXPECT_EQ(tc.perMessage[i], plat::LoadLE32(&pages[i][8]));
            EXPECT_EQ(3u, plat::LoadLE32(&pages[i][0]));
            EXPECT_EQ(7u, plat::LoadLE32(&pages[i][4]));
            joined.insert(joined.end(), pages[i].begin() + 16, pages[i].end());
        }
        if (!pages.empty()) {
            EXPECT_EQ(all, joined);
        }
    }
}

TEST(ConfigAgentPages, BadLinesSendNothing) {
    for (const char* line : {"config-agents", "config-agents 10", "config-agents 0 9000", "config-agents 100001 9000",
                             "config-agents ten 9000", "config-agents 10 9000 colour=3", "config-agents 10 9000 periph",
                             "config-agents 10 2147483640", "config-agents 10 9000 stid=2147483640"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(RunLine(line, false).empty());
    }
}

}  // namespace
}  // namespace opcpeer
