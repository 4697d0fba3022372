// CTI_SET_CLIENT_STATUS_RESP: OPC's answer to a set-client-status request. The client had its
// confirmation when the request went out; the answer only ends the agent's pending request.
#include "parlo/app/agentevents.h"

#include <string>

#include "nuvlib/ems.h"
#include "opcmsg/agentmsgs.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appperipherals.h"
#include "parlo/app/appqueue.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/resultcodes.h"
#include "parlo/app/openroad.h"
#include "parlo/common/meterids.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/agent.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/ports.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/session/session.h"

namespace {

constexpr uint32_t kClientStatusFailedEMS = 0xA12EC008;

// Finds the agent on its peripheral, passing whether that peripheral's type follows the DEFINITY
// rule; callers hold the server lock while they use the result.
Agent* FindRequestAgent(const std::string& agentID, int32_t peripheralID) {
    const int type = model::Server().GetPeripheralType(peripheralID);
    return Agent::FindAgentByAgentID(peripheralID, agentID.c_str(),
                                     IsDefinityPeripheralType(static_cast<int16_t>(type)));
}

}  // namespace

// The writer's side (parlo/opclink/opcwriters.cpp): a request went out for the agent.
void MarkClientStatusRequested(const std::string& agentID, uint32_t peripheralID) {
    // Raises the agent's pending-request mark under the server lock, the same lock under which
    // ProcessClientStatusResponse clears it.
    model::ServerLockGuard guard(model::ServerLock());
    if (Agent* agent = FindRequestAgent(agentID, static_cast<int32_t>(peripheralID)))
        agent->SetClientStatusRequested(true);
}

void AgentEvents::ProcessClientStatusResponse(const uint8_t* body, size_t length) {
    OPCSetClientStatusResp response;
    const OPCBodyResult parsed = ParseSetClientStatusResp(body, length, &response);
    // A malformed body is traced and dropped before any request is looked up, so its outstanding
    // request record stays in place.
    if (!parsed.ok) {
        EMSTraceMessage("CTIApplication::ProcessClientStatusResponse - malformed body dropped: %s",
                        parsed.Text().c_str());
        return;
    }
    const auto result = static_cast<int32_t>(response.ResultCode);
    if (EMSGetTraceMask() & tracebit::TR_PROC_6)
        EMSTraceMessage("SET_CLIENT_STATUS_RESP: InvokeID=0x%x ResultCode=%d(%s)", response.InvokeID,
                        static_cast<int>(result), ResultCodeName(result));
    // While the server is not ACTIVE the answer is ignored: the request is neither looked up nor
    // released.
    if (!MDSIO::IsServerActive()) return;
    OPCReq* request = OPCReq::Find(response.InvokeID);
    // An unknown InvokeID is traced only while the application queue is active; either way the
    // answer is dropped.
    if (request == nullptr) {
        if (queue_.IsActive())
            EMSTraceMessage("*** ProcessClientStatusResponse: No pending request with uniqueID 0x%x ***",
                            response.InvokeID);
        return;
    }
    const auto peripheralID = static_cast<int32_t>(request->PeripheralID);
    {
        // The agent's pending mark ends whatever the result code says; nothing happens when the
        // agent can no longer be found.
        model::ServerLockGuard guard(model::ServerLock());
        if (Agent* agent = FindRequestAgent(request->DeviceID, peripheralID))
            agent->SetClientStatusRequested(false);
    }
    // Only requests with a nonzero SessionID feed the OPC response meter and the failure event.
    if (request->SessionID != 0) {
        // FILETIME counts 100 ns units, so dividing by 10000 gives milliseconds: 25,000,000 ticks
        // give 2500.
        const uint64_t elapsed = (FileTimeNow() - request->SendTime) / 10000;
        model::Server().UpdateMeter(meter::OPCResponse, static_cast<int>(static_cast<uint32_t>(elapsed)));
        model::ServerLockGuard guard(model::ServerLock());
        // A nonzero ResultCode raises the failure EMS event with the record's SessionID, AgentID
        // and ClientID; a session without a record gets no event.
        if (const ClientCB* client = ClientCB::Find(request->SessionID); client != nullptr && result != 0)
            EMSEvent2I2S(kClientStatusFailedEMS, 0, 0, client->GetSessionID(), result,
                         client->GetAgentID().c_str(), client->GetClientID().c_str());
    }
    // Released after the last read of its fields, on every path that found the request.
    OPCReq::Release(request);
}
