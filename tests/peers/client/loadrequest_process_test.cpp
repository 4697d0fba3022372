// parlo-load's request modes against the real parlo with the stand-in MDS and OPC: the
// requests the server answers today complete a closed-loop run with every answer counted,
// and requests left unanswered by the stand-in are held, not refused.
#include <gtest/gtest.h>

#include <string>

#include "tests/parlo/process/active_parlo.h"
#include "tests/support/run_command.h"

namespace {

class LoadRequests : public parlotest::ActiveParlo {
protected:
    testsupport::Ran Load(const std::string& words) {
        return testsupport::RunCommand(std::string(PARLO_LOAD_BIN) + " " + words + " --port " + port_ + " 2>&1");
    }
};

TEST_F(LoadRequests, RegisterVariablesRunsAClosedLoopWithEveryAnswerCounted) {
    const testsupport::Ran ran =
        Load("requests --sessions 20 --threads 2 --warmup 0.2 --duration 1 --requests register-vars");
    EXPECT_EQ(0, ran.status) << ran.out;
    for (const char* text : {"answers_by_type=REGISTER_VARIABLES_CONF:", "failures=none", "wrong=0", "stray=0",
                             "unanswered=0", "failed=0", "kind=register-vars"})
        EXPECT_NE(std::string::npos, ran.out.find(text)) << text << "\n" << ran.out;
    EXPECT_EQ(std::string::npos, ran.out.find(" answered=0 ")) << ran.out;
}

TEST_F(LoadRequests, OutstandingRequestsAreHeldWhileTheStandInAnswersNone) {
    Opc("answer-none 30", "answer-none set");
    const testsupport::Ran ran =
        Load("outstanding --sessions 4 --threads 1 --count 40 --requests call-data --warmup 0 --duration 1");
    EXPECT_EQ(0, ran.status) << ran.out;
    EXPECT_NE(std::string::npos, ran.out.find("sent=40 ")) << ran.out;
    EXPECT_NE(std::string::npos, ran.out.find("answers_by_type=none failures=none failed=0")) << ran.out;
}

}  // namespace
