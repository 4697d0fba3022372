#pragma once
// The stand-in OPC's load commands for the routing and task figures (run by hand from
// bench/parlo/appload.sh). Both send quietly: one summary line when the run ends.
//
//   route-load RATE COUNT [window=W] [seconds=S] [point=DN] [periph=N] [first=XREF]
//     ACMI_ROUTE_REQUEST_EVENTs (108) for route point DN (7001) of peripheral N (5000),
//     RoutingCrossRefIDs from `first` (1000000) up. RATE a second (1 to kMaxPacedRate), or
//     0: a closed loop that keeps W (16) dialogs open. Each route select (109) the server
//     sends for a dialog of the run is timed from its request, answered with the route end
//     (110, status 0) and, in the closed loop, followed by the next request. Stops sending
//     after COUNT requests or S seconds, waits up to 10 s for the selects still open, then
//     prints "parlo-opc: route-load done sent=.. selected=.. seconds=.. per_second=..
//     p50_us=.. p99_us=.. max_us=..".
//   task-load RATE COUNT [periph=N] [mrd=N] [agent=N]
//     COUNT CTI_START_TASK_EVENTs (93) at RATE a second (0: as fast as the link takes them).
//     The TaskID carries the send time: its first two words the monotonic nanoseconds (high,
//     low), the third the event's number from 1. Prints "parlo-opc: task-load done sent=..
//     seconds=.. late_max_us=..".
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "peers/opc/arm_wire.h"

namespace opcpeer {

class OpcLoad {
public:
    // Sends one message of OPC type `type` (its body after the ServerNumber word) to the server.
    using SendFn = std::function<void(uint8_t type, const std::vector<uint8_t>& body)>;
    using PrintFn = std::function<void(const std::string&)>;

    // Whether `command` is one of the commands above.
    static bool Takes(const std::string& command);
    // Runs one on the script thread and returns when it is over (its summary printed). false
    // with *error for a bad line or a route-load while another runs; nothing is sent then.
    [[nodiscard]] bool RunCommand(const std::vector<std::string>& args, const SendFn& send, const PrintFn& print,
                                  std::string* error);
    // The receive thread's hook for a route select the server sent: true when it belongs to
    // the running route-load (timed, answered, nothing printed); false for any other message.
    bool TakeSelect(const ArmMessage& m);

private:
    bool RunRoutes(const std::vector<std::string>& args, const SendFn& send, const PrintFn& print,
                   std::string* error);
    bool RunTasks(const std::vector<std::string>& args, const SendFn& send, const PrintFn& print,
                  std::string* error);
    // Under mu_: the next request's body, its send time noted; false when none is left.
    bool NextRequest(int64_t nowNs, std::vector<uint8_t>* body);

    std::mutex mu_;
    std::condition_variable cv_;
    bool running_ = false;
    bool closedLoop_ = false;
    SendFn send_;
    ArmMessage request_;             // the route request, its xref set before each send
    uint32_t first_ = 0;
    uint32_t count_ = 0;
    uint32_t sent_ = 0;
    int64_t stopSendingNs_ = 0;      // no new request from then on
    std::vector<int64_t> sentAt_;    // by xref - first_; 0 once selected
    std::vector<int64_t> delays_;    // request to select, ns
    int64_t lastSelectNs_ = 0;
};

}  // namespace opcpeer
