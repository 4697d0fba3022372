// The registry browser over the test's own registry store: path resolution, directory
// changes and their failures, the directory stack and the EMS user trace bits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "nuvlib/emsrecord.h"
#include "nuvlib/emsseams.h"
#include "parlo/ops/monitorserver.h"
#include "parlo/ops/registryaccess.h"
#include "platform/byteorder.h"
#include "platform/registry.h"
#include "tests/support/test_env.h"

namespace {

// Spelled SOFTWARE and EMS, while %ems% resolves to Software and ems; the tests depend on key
// names matching without regard to case.
constexpr const char* kEmsKey =
    "SOFTWARE\\Quenlo Systems, Inc.\\ZUR\\parlo\\EMS\\CurrentVersion\\Library\\Processes\\parlo";

// What a browser without a session prints goes to the EMS trace: keep the texts.
struct Printed {
    // Guards text between Print and Take.
    static inline std::mutex mu;
    static inline std::string text;
    // Keeps only records that parse: their arguments are joined, and each record ends with "|", so
    // a search for a path followed by "|" finds a record that ends exactly there.
    static void Print(const uint8_t* block, uint32_t length) {
        EMSParsedRecord r;
        if (!EMSParseRecord(block, length, &r)) return;
        std::lock_guard<std::mutex> hold(mu);
        for (uint32_t i = 0; i < r.argCount; ++i) text += r.args[i];
        text += "|";
    }
    // Installed in SetUp and removed in TearDown, so trace records reach Print only while a test
    // runs.
    static constexpr EMSSeams kSeams = {Print, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // Swapping leaves text empty, so each call returns only what was printed since the one before.
    static std::string Take() {
        std::lock_guard<std::mutex> hold(mu);
        std::string all;
        all.swap(text);
        return all;
    }
};

// The tests rely on this creating every missing parent too: MakeKey("Alpha\\Beta") lets
// ChangeDirectory("\\Alpha") succeed. A failed ASSERT here ends only this helper, not the test.
void MakeKey(const std::string& path) {
    plat::RegKeyHolder key;
    ASSERT_EQ(plat::RegCreateKey(plat::RegRoot(), path.c_str(), key.out()), 0u) << path;
}

// An empty vector writes a value of zero length, which the "grows from empty" case needs.
void SetBinary(const std::string& path, const std::vector<uint8_t>& bytes) {
    plat::RegKeyHolder key;
    ASSERT_EQ(plat::RegCreateKey(plat::RegRoot(), path.c_str(), key.out()), 0u);
    ASSERT_EQ(plat::RegSetValue(key.get(), "EMSUserData", plat::REG_BINARY, bytes.data(),
                                static_cast<uint32_t>(bytes.size())),
              0u);
}

// The value's type and bytes.
std::pair<uint32_t, std::vector<uint8_t>> ReadValue(const std::string& path, const char* name) {
    plat::RegKeyHolder key;
    EXPECT_EQ(plat::RegOpenKey(plat::RegRoot(), path.c_str(), key.out()), 0u);
    uint32_t type = 0;
    // size goes in as the buffer's capacity and comes back as the value's length, which the resize
    // below keeps.
    uint32_t size = 64;
    std::vector<uint8_t> data(size);
    EXPECT_EQ(plat::RegQueryValue(key.get(), name, &type, data.data(), &size), 0u);
    data.resize(size);
    return {type, data};
}

class RegistryAccessTest : public ::testing::Test {
protected:
    // MonitorServer is process-wide, so only the first Init in the process sets its names.
    void SetUp() override {
        // Without a session, MonitorPrint traces what it is given once the server exists.
        MonitorServer::Init("ZUR\\parlo", "parlo");
        EMSInstallSeams(&Printed::kSeams);
        // Drops whatever earlier code printed, so each test sees only its own output.
        Printed::Take();
    }
    void TearDown() override {
        // Points later tests back at the shared store that this fixture replaced.
        EMSInstallSeams(nullptr);
        (void)setenv("PARLO_REGISTRY_ROOT", testsupport::RegistryRoot().c_str(), 1);
    }
    // A store of this test's own, whatever ran before it in the process.
    testsupport::TempDir store_{"reg"};
    // Member order matters: this runs after store_ exists and before browser_ is built, so the
    // browser and every registry call of the test work on this store.
    bool storeSet_ = setenv("PARLO_REGISTRY_ROOT", store_.str().c_str(), 1) == 0;
    RegistryAccess browser_{"parlo", "parlo"};
};

// Paths starting with a backslash are absolute, %alias% names expand without regard to case, and
// anything else is relative to the current key. A "..\\" climbs one level: from
// Alpha\\Beta\\Gamma, "..\\..\\Zeta" gives Alpha\\Zeta, and climbs past the root stop there.
TEST_F(RegistryAccessTest, ResolvesAbsoluteAliasAndRelativePaths) {
    MakeKey("Alpha\\Beta\\Gamma");
    ASSERT_TRUE(browser_.ChangeDirectory("\\Alpha\\Beta\\Gamma"));
    struct Case {
        const char* directory;
        std::string path;
    } cases[] = {
        {"\\Other\\Key", "Other\\Key"},
        {"\\", ""},
        {"%ems%", "Software\\Quenlo Systems, Inc.\\ZUR\\parlo\\ems\\CurrentVersion\\Library\\Processes\\parlo"},
        {"%EMS%\\Sub", "Software\\Quenlo Systems, Inc.\\ZUR\\parlo\\ems\\CurrentVersion\\Library\\Processes\\parlo\\Sub"},
        {"%Root%", "Software\\Quenlo Systems, Inc.\\ZUR\\parlo"},
        {"%nuvroot%\\X", "Software\\Quenlo Systems, Inc.\\ZUR\\parlo\\X"},
        {"%nm%", "Software\\Quenlo Systems, Inc.\\ZUR\\parlo\\NodeManager\\CurrentVersion\\Processes\\parlo"},
        {"%mds%", "Software\\Quenlo Systems, Inc.\\ZUR\\parlo\\MDS\\CurrentVersion\\Clients\\parlo"},
        {"%pg%", "Software\\Quenlo Systems, Inc.\\ZUR\\parlo\\PG\\CurrentVersion"},
        {"%pim%", "Software\\Quenlo Systems, Inc.\\ZUR\\parlo\\PG\\CurrentVersion\\PIMS\\parlo"},
        {"Delta", "Alpha\\Beta\\Gamma\\Delta"},
        {"..\\", "Alpha\\Beta"},
        {"..\\..\\", "Alpha"},
        {"..\\..\\Zeta", "Alpha\\Zeta"},
        {"..\\..\\..\\..\\..\\", ""},
        {"..\\..\\..\\..\\Top", "Top"},
        {"..", "Alpha\\Beta\\Gamma\\.."},  // no backslash: a subkey of that name
        {"%unknown%", "Alpha\\Beta\\Gamma\\%unknown%"},
    };
    for (const Case& c : cases) EXPECT_EQ(browser_.ResolvePath(c.directory), c.path) << c.directory;
    // Resolving alone opens nothing and prints nothing.
    EXPECT_EQ(Printed::Take(), "");
}

TEST_F(RegistryAccessTest, ChangesDirectoryAndUpByTwoLevels) {
    MakeKey(kEmsKey);
    MakeKey("Alpha\\Beta\\Gamma");
    // Key names match without regard to case, so the alias reaches the EMS key.
    ASSERT_TRUE(browser_.ChangeDirectory("%EMS%"));
    EXPECT_TRUE(browser_.IsKeyOpen());

    ASSERT_TRUE(browser_.ChangeDirectory("\\Alpha\\Beta\\Gamma"));
    // Two "..\\" from Alpha\\Beta\\Gamma leave Alpha.
    ASSERT_TRUE(browser_.ChangeDirectory("..\\..\\"));
    EXPECT_EQ(browser_.CurrentPath(), "Alpha");
    browser_.PrintWorkingDirectory();
    // Only one level is left above Alpha, so the second climb stops at the root, whose path is
    // empty.
    ASSERT_TRUE(browser_.ChangeDirectory("..\\..\\"));
    EXPECT_EQ(browser_.CurrentPath(), "");
    EXPECT_TRUE(browser_.IsKeyOpen());
    browser_.PrintWorkingDirectory();
    const std::string printed = Printed::Take();
    EXPECT_NE(printed.find("\\\\.\\Alpha"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\\\\.\\|"), std::string::npos) << printed;

    // The same text as the current path changes nothing.
    ASSERT_TRUE(browser_.ChangeDirectory("Alpha"));
    // Returns false, but the browser stays on Alpha.
    EXPECT_FALSE(browser_.ChangeDirectory("Alpha"));
    EXPECT_EQ(browser_.CurrentPath(), "Alpha");
}

TEST_F(RegistryAccessTest, MissingKeyReportsAndKeepsTheOldKey) {
    MakeKey("Alpha\\Beta");
    ASSERT_TRUE(browser_.ChangeDirectory("\\Alpha"));
    EXPECT_FALSE(browser_.ChangeDirectory("Nowhere"));
    EXPECT_EQ(browser_.CurrentPath(), "Alpha");
    ASSERT_TRUE(browser_.IsKeyOpen());
    // One subkey (Beta) shows the old key is still the one open.
    EXPECT_EQ(browser_.KeyInfo().subKeys, 1u);
    const std::string printed = Printed::Take();
    EXPECT_NE(printed.find("RegistryAccess::OpenRegDir - RegOpenKey failed for Alpha\\Nowhere"),
              std::string::npos)
        << printed;
    // The failure is reported over two records: the path, then the error codes.
    EXPECT_NE(printed.find("     (errCode=2 lastErr="), std::string::npos) << printed;
    // A name the store refuses is a failure like any other.
    EXPECT_FALSE(browser_.ChangeDirectory(".."));
    EXPECT_EQ(browser_.CurrentPath(), "Alpha");
    EXPECT_TRUE(browser_.IsKeyOpen());
    EXPECT_NE(Printed::Take().find("RegOpenKey failed for Alpha\\.."), std::string::npos);
}

TEST_F(RegistryAccessTest, StartsAtTheRootWhenTheEmsKeyIsMissing) {
    // Fails because the EMS key was never made, and the browser stays at the root with a key open.
    EXPECT_FALSE(browser_.ChangeDirectory("%ems%"));
    EXPECT_EQ(browser_.CurrentPath(), "");
    EXPECT_TRUE(browser_.IsKeyOpen());
    EXPECT_NE(Printed::Take().find("RegOpenKey failed for Software\\Quenlo"), std::string::npos);
}

TEST_F(RegistryAccessTest, DirectoryStack) {
    MakeKey("Alpha\\Beta");
    ASSERT_TRUE(browser_.ChangeDirectory("\\Alpha"));

    // Popping an empty stack fails without printing.
    EXPECT_FALSE(browser_.PopDirectory(true));
    EXPECT_EQ(Printed::Take(), "");

    ASSERT_TRUE(browser_.PushDirectory("Beta"));
    EXPECT_EQ(browser_.CurrentPath(), "Alpha\\Beta");
    ASSERT_TRUE(browser_.PushDirectory("\\"));
    EXPECT_EQ(browser_.StackDepth(), 2u);
    // With true, the pop prints where it lands (\\.\Alpha\\Beta); the pop with false that follows
    // prints nothing.
    ASSERT_TRUE(browser_.PopDirectory(true));
    ASSERT_TRUE(browser_.PopDirectory(false));
    EXPECT_EQ(browser_.CurrentPath(), "Alpha");
    EXPECT_NE(Printed::Take().find("\\\\.\\Alpha\\Beta"), std::string::npos);

    // A push that cannot change (the current directory, a missing key) pops at once and
    // shows where the browser stays.
    EXPECT_FALSE(browser_.PushDirectory("Alpha"));
    EXPECT_FALSE(browser_.PushDirectory("Missing"));
    EXPECT_EQ(browser_.StackDepth(), 0u);
    EXPECT_EQ(browser_.CurrentPath(), "Alpha");
    const std::string printed = Printed::Take();
    const size_t first = printed.find("\\\\.\\Alpha");
    const size_t failure = printed.find("RegOpenKey failed for Alpha\\Missing");
    const size_t last = printed.rfind("\\\\.\\Alpha");
    EXPECT_EQ(first, 0u) << printed;
    ASSERT_NE(failure, std::string::npos) << printed;
    EXPECT_GT(last, failure) << printed;
}

// Two entries stay pushed when the browser goes out of scope, and nothing is printed: destruction
// does not pop back through them.
TEST_F(RegistryAccessTest, DestructionDropsTheStackWithoutMoving) {
    MakeKey("Alpha\\Beta");
    {
        RegistryAccess browser("parlo", "parlo");
        ASSERT_TRUE(browser.ChangeDirectory("\\Alpha"));
        ASSERT_TRUE(browser.PushDirectory("Beta"));
        ASSERT_TRUE(browser.PushDirectory("\\"));
    }
    EXPECT_EQ(Printed::Take(), "");
}

// Bit n goes into byte (n-1)/8 under mask 0x80 >> ((n-1)%8). Bits 8, 10 and 11 give byte 0 = 0x01
// and byte 1 = 0x40|0x20 = 0x60. The result is cut after its last non-zero byte, and bits below 1
// are skipped.
TEST_F(RegistryAccessTest, UpdatesTheUserTraceBits) {
    struct Case {
        const char* what;
        std::vector<uint8_t> before;
        std::vector<int> bits;
        bool set;
        std::vector<uint8_t> after;
    } cases[] = {
        {"grows from empty", {}, {8, 10, 11}, true, {0x01, 0x60}},
        {"bit 15 grows one byte to two", {0x80}, {15}, true, {0x80, 0x02}},
        {"bit 1 is the high bit of byte 0", {0x00, 0x01}, {1}, true, {0x80, 0x01}},
        {"clearing all leaves it empty", {0xFF, 0xFE}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, false, {}},
        {"cut after the last non-zero byte", {0x01, 0x00, 0x00}, {}, true, {0x01}},
        {"clearing beyond the end adds nothing", {0x40}, {24}, false, {0x40}},
        {"out-of-range bits are skipped", {0x40}, {0, -7}, true, {0x40}},
    };
    for (const Case& c : cases) {
        SetBinary(kEmsKey, c.before);
        ASSERT_TRUE(browser_.ChangeDirectory("\\" + std::string(kEmsKey)));
        // The return is a registry status code, 0 on success.
        EXPECT_EQ(browser_.UpdateEMSUserData("EMSUserData", c.bits.data(),
                                             static_cast<int>(c.bits.size()), c.set),
                  0u)
            << c.what;
        const auto [type, bytes] = ReadValue(kEmsKey, "EMSUserData");
        EXPECT_EQ(type, plat::REG_BINARY) << c.what;
        EXPECT_EQ(bytes, c.after) << c.what;
    }
}

TEST_F(RegistryAccessTest, RefusesAValueThatIsNotBinary) {
    MakeKey(kEmsKey);
    {
        plat::RegKeyHolder key;
        ASSERT_EQ(plat::RegOpenKey(plat::RegRoot(), kEmsKey, key.out()), 0u);
        const uint32_t dword = 5;
        ASSERT_EQ(plat::RegSetValue(key.get(), "EMSUserData", plat::REG_DWORD, &dword, 4), 0u);
    }
    const int bits[] = {3};
    // The status codes here follow the registry's numbering: 6 before any change of directory, and
    // 2 for a value that does not exist.
    EXPECT_EQ(browser_.UpdateEMSUserData("EMSUserData", bits, 1, true), 6u);  // no key open
    ASSERT_TRUE(browser_.ChangeDirectory("%ems%"));
    // A value that exists but is not binary is refused, not converted.
    EXPECT_EQ(browser_.UpdateEMSUserData("EMSUserData", bits, 1, true),
              RegistryAccess::kErrorInvalidDatatype);
    EXPECT_EQ(browser_.UpdateEMSUserData("Missing", bits, 1, true), 2u);
    // After both refusals the DWORD is still there, unchanged.
    const auto [type, bytes] = ReadValue(kEmsKey, "EMSUserData");
    EXPECT_EQ(type, plat::REG_DWORD);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{5, 0, 0, 0}));
}

}  // namespace
