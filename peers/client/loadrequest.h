#pragma once
// parlo-load's request modes (run by hand from bench/parlo/appload.sh requests). Each counts
// the answers it gets by InvokeID and type, and fails loudly (a line on stderr, exit status
// 1) on a FAILURE_CONF or CONTROL_FAILURE_CONF, or an answer of the wrong type.
//   requests      --sessions sessions each keep one request outstanding, in a closed loop,
//                 sending the --requests kinds in turn: agent-stats
//                 (QUERY_AGENT_STATISTICS_REQ), call-data (SET_CALL_DATA_REQ with ten call
//                 variables), agent-state (QUERY_AGENT_STATE_REQ), monitor (MONITOR_START_REQ,
//                 then MONITOR_STOP_REQ of the MonitorID it was given: two requests),
//                 register-vars (REGISTER_VARIABLES_REQ). Over --duration seconds after
//                 --warmup: answers a second, request-to-answer median, p99 and max, in all
//                 and per kind.
//   config-query  one version-24 session sends CONFIG_REQUEST_EVENT (--config-info, the
//                 agent table 0x04 by default) --rounds times, one after the other: the time
//                 from the request to CONFIG_END_EVENT, the frames between by type, and the
//                 largest frame seen (a frame above the client's limit fails the run).
//   user-message  --sessions sessions only read; one more sends USER_MESSAGE_REQ with
//                 Distribution 3 at --rate for --duration, its text stamped with the send
//                 time: per message the delay to the last of its copies (median, p99, max).
//   outstanding   --sessions sessions send --count requests of the first --requests kind
//                 between them without waiting for answers, then hold them --duration
//                 seconds (the stand-in scripted not to answer: its `answer-none` line). The
//                 ready file says "opened" before the first is sent and "sent" after the
//                 last, so that the server's memory can be read on either side.
#include <cstdint>
#include <string>
#include <vector>

namespace parloload {

struct RequestOptions {
    std::string mode;
    std::string host = "127.0.0.1";
    int port = 0;
    int sessions = 200;
    int threads = 2;
    double duration = 10;
    double warmup = 2;
    double rate = 100;          // user-message: messages a second
    int count = 10000;          // outstanding: requests in all
    int rounds = 5;             // config-query
    uint32_t configInfo = 0x04; // config-query: ConfigurationInformation
    uint32_t services = 0;      // 0: the mode's own (see DefaultServices)
    uint32_t peripheral = 5000;
    uint32_t agentFirst = 200000;  // agent-stats, agent-state: agents agentFirst + session
    int agents = 8000;             // ... taken modulo this many
    std::vector<std::string> requests = {"call-data"};
    std::string ident = "req";
    std::string readyFile;
};

// Whether `mode` is one of the modes above.
bool IsRequestMode(const std::string& mode);
// Reads the words after the mode into *o (o->mode already set); false with *error on an
// unknown word, a request kind it does not know or a value out of range (sessions 1..20000,
// threads 1..64, count 1..1000000, a positive duration and rate, a port).
[[nodiscard]] bool ParseRequestOptions(const std::vector<std::string>& args, RequestOptions* o, std::string* error);
// The ServiceMask the mode's sessions open with when --services does not say.
uint32_t DefaultServices(const RequestOptions& o);
// The script line (parlo-client's form) of request `kind` for session `index`; "" for a kind
// it does not know. For monitor, the start; MonitorStopLine gives its stop.
std::string RequestLine(const RequestOptions& o, const std::string& kind, int index);
std::string MonitorStopLine();
// The answer type name that confirms request `kind` (for monitor, the start's), or "".
std::string ConfirmationName(const std::string& kind);
// Runs the mode; the process exit status. Prints "RESULT mode=... " lines at its end.
int RunRequestMode(const RequestOptions& o);

}  // namespace parloload
