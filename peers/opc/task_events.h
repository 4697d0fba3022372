#pragma once
// The stand-in OPC's task messages and indications, sent by name with chosen fields, and its
// answer to the server's stale-call audit. The layouts are written on their own from the
// message tables (apart from the server's readers, so that tests compare two readings).
//
// Script commands (values may be "quoted"; numbers decimal or 0x hex, negative ones wrap;
// every field not given is 0 or empty):
//   task-created  [periph=N] [ptype=N] [task=A/B/C] [mrd=N] [agent=N] [sg=N] [service=N]
//                 [disp=N] [calltype=N] [script=T] [app1=T] [app2=T] [var1=T]..[var10=T]
//                 [ecc=HEX] [ecclen=N]                     CTI_TASK_CREATED_EVENT (89)
//   task-update   [periph=N] [ptype=N] [task=A/B/C] [mrd=N] [agent=N] [script=T] [app1=T]
//                 [app2=T] [var1=T]..[var10=T] [ecc=HEX] [ecclen=N]
//                                                          CTI_TASK_DATA_UPDATE_EVENT (91)
//   task-offer | task-start  [periph=N] [ptype=N] [task=A/B/C] [mrd=N] [agent=N] [sg=N]
//                 [service=N] [routed=N]                   92, 93
//   task-pause | task-resume | task-wrapup  [periph=N] [ptype=N] [reason=N] [task=A/B/C]
//                 [mrd=N] [agent=N]                        94, 95, 96
//   task-end      [periph=N] [ptype=N] [task=A/B/C] [prev=A/B/C] [mrd=N] [agent=N] [disp=N]
//                 [appdisp=N] [wrapup=T] [appdata=T]       97
//   pre-route     [key=DAY/CALLID/SEQ] [dialed=T] [ani=T] [dnis=T] [ced=T] [var1=T]..
//                 [ecc=HEX] [ecclen=N] [groups=NUM/TEXT,...] [count=N]
//                                                          CTI_CALL_PRE_ROUTE_IND (34); count=
//                                                          states a trunk-group count of its own
//   device-precall [periph=N] [key=DAY/CALLID/SEQ] [target=N] [servicestid=N] [service=N]
//                 [sgstid=N] [sg=N] [agent=N] [mrd=N] [invoke=N] [calltype=N] [inst=T]
//                 [dialed=T] [ani=T] [ced=T] [var1=T].. [ecc=HEX] [ecclen=N] [guid=T]
//                 [tessaly=T] [services=N,...] [count=N]   CTI_DEVICE_TARGET_PRE_CALL_IND (35)
//   device-abort  [periph=N] [key=DAY/CALLID/SEQ] [mrd=N] [target=N] [inst=T]      36
//   device-ots    [periph=N] [target=N] [insvc=N] [inst=T]                         40
//   validate-result RESULT [call=N]  the ResultCode of the CTI_VALIDATE_CALL_RESPs from then on: the
//                                    call with that CallID, or (no call=) for every other
//                                    (0 at first)
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "peers/opc/opc_agents.h"

namespace opcpeer {

constexpr uint8_t kValidateCallReq = 37;
constexpr uint8_t kValidateCallResp = 38;

class TaskEvents {
public:
    // Whether `command` is one of the script commands above.
    static bool Takes(const std::string& command);
    // Runs it: the message to send in `*out` (none for validate-result); false with `error`
    // for a bad line or a message that does not fit in one OPC message. Any thread.
    [[nodiscard]] bool RunCommand(const std::vector<std::string>& args, std::vector<Outgoing>* out,
                                  std::string* error);
    // A CTI_VALIDATE_CALL_REQ of `length` bytes at `body`: true, with the line to print in
    // `*received` and the answer (echoing the call) in `*out`; a body that does not hold its
    // fields gets no answer. False for any other type. Any thread.
    bool Answer(uint8_t type, const uint8_t* body, size_t length, std::string* received, std::vector<Outgoing>* out);

private:
    std::mutex mu_;
    int32_t defaultResult_ = 0;
    std::map<uint32_t, int32_t> results_;  // by CallID
};

}  // namespace opcpeer
