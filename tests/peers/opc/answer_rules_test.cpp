// The per-type result codes of the stand-in's request answers, as script lines set them.
#include "peers/opc/answer_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using opcpeer::AnswerRule;
using opcpeer::AnswerRules;

TEST(AnswerRules, LinesSetEachTypeAloneAndBadLinesChangeNothing) {
    AnswerRules rules;
    std::string error;
    // The code "-6" is kept as the 32-bit two's complement 0xFFFFFFFA, as the table below expects.
    ASSERT_TRUE(rules.RunCommand({"answer-code", "18", "-6"}, &error)) << error;
    // A hex code is accepted, and an optional flags=N sets the rule's flags.
    ASSERT_TRUE(rules.RunCommand({"answer-code", "30", "0x7fffffff", "flags=3"}, &error)) << error;
    ASSERT_TRUE(rules.RunCommand({"answer-none", "32"}, &error)) << error;
    const struct {
        uint32_t type;
        bool answer;
        uint32_t code, flags;
    } want[] = {{18, true, 0xFFFFFFFAu, 0}, {30, true, 0x7FFFFFFF, 3}, {32, false, 0, 0}, {20, true, 0, 0}};
    for (const auto& w : want) {
        const AnswerRule r = rules.For(w.type);
        EXPECT_EQ(w.answer, r.answer) << w.type;
        EXPECT_EQ(w.code, r.resultCode) << w.type;
        EXPECT_EQ(w.flags, r.flags) << w.type;
    }
    // The bad lines are a missing code, a code that is not a number, an unknown key "flag", a code
    // given to answer-none, type 70000, and answer-default with no type.
    const std::vector<std::vector<std::string>> bad = {
        {"answer-code", "18"},          {"answer-code", "18", "x"},
        {"answer-code", "18", "1", "flag=2"}, {"answer-none", "18", "1"},
        {"answer-none", "70000"},        {"answer-default"},
    };
    for (const auto& line : bad) {
        error.clear();
        EXPECT_FALSE(rules.RunCommand(line, &error)) << line[0] << " " << line.size();
        // Every refusal has to leave a reason in error.
        EXPECT_FALSE(error.empty());
    }
    // The refused lines changed nothing: type 18 still has the code -6 it was given first.
    EXPECT_EQ(0xFFFFFFFAu, rules.For(18).resultCode);
    // answer-default takes back the answer-none of type 32, so the type answers again.
    ASSERT_TRUE(rules.RunCommand({"answer-default", "32"}, &error));
    EXPECT_TRUE(rules.For(32).answer);
}

}  // namespace
