#pragma once
// The stand-in OPC's calls: a table of the calls it reports, so that the successive messages
// of one call name the same peripheral, call ID, devices and connections, and the script
// commands that report them as OPC would (its own call messages and the CSTA call events of
// call_wire.h), plus a load mode of stamped call events.
//
// Script commands (values may be "quoted"; numbers decimal or 0x hex, negative ones wrap):
//   call NAME [id=N] [periph=5000] [ptype=N] [src=DEV] [srctype=N] [dst=DEV] [dsttype=N]
//        [DATA...]                  a call of the table, told with CTI_CALL_CREATED_EVENT;
//                                   id= the next free one (from 2001) unless given
//   task NAME [mrd=5] [periph=5000] [ptype=N] [stid=N] [taskid=A/B/C] [prevtask=A/B/C] [id=N]
//                                   a task of a non-voice domain: no message, its events
//                                   carry the domain, the agent and the task IDs
//   call-created NAME [DATA...]     CTI_CALL_CREATED_EVENT again (the update path)
//   call-data NAME [DATA...] [active=N] [srclcs=N] [dstlcs=N] [srcext=T] [dstext=T]
//                                   CTI_CALL_DATA_UPDATE_EVENT
//   call-terminated|call-deactivated|call-reactivated NAME [id=N] [dev=T] [devtype=N] [hint=N]
//                                   terminated takes the call out of the table, unless id=
//                                   names another call ID (-1: OPC's every private call)
//   call-reclassified NAME id=NEW [src=DEV] [srctype=N] [dst=DEV] [dsttype=N] [olddev=T]
//                     [oldtype=N] [hint=N]   the call takes the new identity in the table
//   call-type-changed NAME calltypeid=N [dev=T] [devtype=N]
//     DATA: calltype disp campaign queryrule trunkgroup hint key=DAY/CALLID/SEQ ani uui dnis
//           ced dialed wrapup custphone custacct cv1..cv10, ecc=HEX (the BINDATA) or
//           ecc.ID=VALUE (one scalar variable each), ecclen=N (a length to state),
//           history=SIG/TIME,... and nhistory=N (a count to state); and over the written body
//           any FIELD (u8|u16|u32|textW@OFF=V); src= and dst= of call-created and call-data
//           change the call's devices in the table
//   csta EVENT CALL|- [KEY=VALUE...]
//                                   a CSTA call event of the call (EVENT: a form of
//                                   call_wire.h, e.g. delivered, held, conferenced, queued,
//                                   dequeued, party-update, rtp-started): the header and the
//                                   main connection come from the table, every body and area
//                                   field has its usual value and is set by name:
//       connections ID/DEV/TYPE, NAME@DEV (that call's ID) or DEV (this call's ID);
//       devices DEV, DEV/TYPE/STATUS or - (not known); words and area words numbers;
//       texts any text; parties=CONN[/STATIC],... (conferenced, transferred: the party list
//       in the raw private data, STATIC a device or - for none; count= and offset= state
//       other words); queues=5001,5002 (the queue device's text); groups=NUM/ID,... (the
//       skill-group pairs, NumSkillGroups their number unless numgroups=);
//       the header: periph ptype stid mrd taskbegun taskid=A/B/C prevtask=A/B/C disp appdisp
//       call (CallID) devtype s1..s16 ecc=HEX ecclen=N; si.* and rti.* as for `event`;
//       and the field overrides of `event` (FIELD, raw.FIELD, opc.FIELD, areaN, bodylen,
//       rawlen, opclen), applied last
//   The table follows each event: the parties of a call with their states, a conference or
//   transfer re-keys the call to entry 0's call ID and takes in the secondary call's parties.
// For the load figures:
//   call-events RATE COUNT [calls=K] [form=delivered|life] [periph=N] [first=CALLID]
//     RATE CSTA events a second (1 to kMaxPacedRate, 0: as fast as the link takes them),
//     COUNT CSTA events, over K concurrent calls (100) with call IDs from `first` (3000001)
//     cycled. form=delivered: first CTI_CALL_CREATED_EVENT for the K calls, unpaced, then
//     COUNT delivered events over them in turn. form=life: whole lives, K at a time
//     interleaved: created (not counted), delivered, established, connection cleared (call
//     action 1: the call persists), call cleared. Each CSTA event carries the time it was
//     sent ("@@", 16 hex digits of the monotonic ns, '-') in a device text that the server
//     copies to its clients without looking it up: delivered and established the
//     lastRedirectionDevice, connection cleared the releasingDevice (only found, never
//     created, and the dropped connection is found by its own identity), call cleared the
//     cleared connection's device and string 2 (the call is found by its CallID alone).
//     One line per paced message.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "peers/opc/call_wire.h"
#include "peers/opc/opc_agents.h"

namespace opcpeer {

// A party of a call: its device and local connection state.
struct CallParty {
    std::string device;
    int32_t state = 0;
};

// A call (or task) as the stand-in reports it.
struct CallEntry {
    uint32_t peripheralID = 5000;
    uint16_t peripheralType = 0;
    uint32_t callID = 0;
    uint32_t srcType = 0, dstType = 0;
    std::string src, dst;
    bool task = false;
    uint32_t mrDomainID = 1;
    uint32_t skillTargetID = 0xFFFFFFFF;
    uint32_t taskID[3] = {0, 0, 0};
    uint32_t previousTaskID[3] = {0, 0, 0};
    std::vector<CallParty> parties;
    std::string alerting;  // the last alerting party
    std::string last;      // the last party that answered, held or retrieved
    bool cleared = false;
    // The party at `device`, or null.
    CallParty* Party(const std::string& device);
    void SetParty(const std::string& device, int32_t state);
    void RemoveParty(const std::string& device);
};

// A paced run's messages one at a time: false when there is none left.
using OutgoingStream = std::function<bool(Outgoing*)>;

// The call side as the stand-in runs it; safe to call from several script threads.
class CallSide {
public:
    // Whether `command` is one of this side's script commands.
    static bool Takes(const std::string& command);
    // Runs one of them: the messages to send in `out`; for call-events, `*stream` then gives
    // the paced ones. False with `error` for a bad line (nothing to send, the table as it was).
    [[nodiscard]] bool RunCommand(const std::vector<std::string>& args, std::vector<Outgoing>* out,
                                  OutgoingStream* stream, std::string* error);
    // A copy of the call of that name; false when the table has none.
    [[nodiscard]] bool Find(const std::string& name, CallEntry* out) const;

private:
    bool CmdCall(const std::vector<std::string>& args, std::vector<Outgoing>* out, std::string* error);
    bool CmdTask(const std::vector<std::string>& args, std::string* error);
    bool CmdCallData(const std::vector<std::string>& args, std::vector<Outgoing>* out, std::string* error);
    bool CmdCallState(const std::vector<std::string>& args, std::vector<Outgoing>* out, std::string* error);
    bool CmdReclassified(const std::vector<std::string>& args, std::vector<Outgoing>* out, std::string* error);
    bool CmdTypeChanged(const std::vector<std::string>& args, std::vector<Outgoing>* out, std::string* error);
    bool CmdCsta(const std::vector<std::string>& args, std::vector<Outgoing>* out, std::string* error);

    mutable std::mutex mu_;
    std::map<std::string, CallEntry> calls_;
    uint32_t nextCallID_ = 2001;
};

// The private data of the service-initiated or recording-target-info event: takes one word
// `key`=`value` of the si.* or rti.* keys into `si` or `rti` (setting *which to 's' or 'r').
// False when the key is none of them; true with *error set for a bad value or a mix of both.
[[nodiscard]] bool TakePrivateDataWord(const std::string& key, const std::string& value, ServiceInitiatedPD* si,
                                       RecordingTargetInfoPD* rti, char* which, std::string* error);

}  // namespace opcpeer
