#pragma once
// parlo-load's ARM mode (run by hand from bench/parlo/appload.sh arm):
//   arm  --sessions AGENT_REPORTING sessions (200) of application path --path (33), each
//        with a UniqueInstanceID of its own and agent --agent-first + its index, keep one
//        request outstanding in a closed loop, sending the --requests kinds in turn:
//        media-login (MEDIA_LOGIN_REQ) and offer-task (OFFER_APPLICATION_TASK_REQ with ten
//        call variables and --ecc-vars (4) ECC variables of 30 characters, 200 bytes in all:
//        user.load.var1.. of the fan-out event, which the server must have configured). Over
//        --duration
//        seconds after --warmup: round trips a second, request-to-answer median, p99 and
//        max, in all and per kind. An answer of another type, a non-zero ARMStatus or a lost
//        connection fails the run.
#include <cstdint>
#include <string>
#include <vector>

#include "peers/client/loadconn.h"

namespace parloload {

struct ArmOptions : SessionOptions {
    ArmOptions() {
        requests = {"media-login", "offer-task"};
        ident = "arm";
    }
    int32_t path = 33;
    uint32_t agentFirst = 200000;
    int eccVars = 4;
};

bool IsArmMode(const std::string& mode);
// SessionOptions' words plus --path N, --agent-first N and --ecc-vars N (0-10); the kinds
// media-login and offer-task. false with *error as ParseSessionOptions says.
[[nodiscard]] bool ParseArmOptions(const std::vector<std::string>& args, ArmOptions* o, std::string* error);
// The request of `kind` for session `index` with InvokeID 0 (patched before each send), and
// its answer's type in *answer; empty for a kind it does not know. The ECC variables must be
// defined (DefineFanoutVariables).
std::vector<uint8_t> ArmRequestFrame(const ArmOptions& o, const std::string& kind, int index, uint32_t* answer);
// Runs the mode; the process exit status. Prints "RESULT mode=arm ..." lines.
int RunArmMode(const ArmOptions& o);

}  // namespace parloload
