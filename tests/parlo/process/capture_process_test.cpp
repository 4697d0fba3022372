// A session that opens with the DEBUG service bit is captured without any selection list,
// against the real parlo, parlo-mds and parlo-opc: the file lies in the server's working
// directory (the test's own), under a name the ClientID cannot lead out of cticap/.
#include <gtest/gtest.h>

#include <string>

#include "ctimsg/msgtypes.h"
#include "tests/parlo/process/active_parlo.h"
#include "tests/parlo/session/capture_file.h"

namespace {

class CaptureProcess : public parlotest::ActiveParlo {};

TEST_F(CaptureProcess, ADebugSessionIsCapturedFromItsOpenToItsClose) {
    auto desk = Client({"ServiceMask=0x80000010", "ClientID=../dbg1", "IdleTimeout=30"},
                       "HEARTBEAT_REQ\nwait HEARTBEAT_CONF\n");
    ASSERT_EQ(desk->WaitExit(), 0) << desk->Output();
    ASSERT_TRUE(parlo_->WaitText("capture of client ../dbg1 stopped")) << parlo_->Output();

    const capturetest::CaptureFile f = capturetest::ReadCapture(root_->path() / "cticap" / "__dbg1.cap");
    ASSERT_TRUE(f.valid && f.ended) << parlo_->Output();
    const uint32_t expected[] = {OPEN_REQ, OPEN_CONF, HEARTBEAT_REQ, HEARTBEAT_CONF, CLOSE_REQ, CLOSE_CONF};
    ASSERT_EQ(f.frames.size(), std::size(expected));
    for (size_t i = 0; i < f.frames.size(); ++i) EXPECT_EQ(capturetest::FrameType(f.frames[i]), expected[i]) << i;
}

}  // namespace
