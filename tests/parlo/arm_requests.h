/*
 * Builds test ARM messages from the message catalog and fills only the elements the created type
 * declares, so one routine serves every ARM request and indication. ARMRequest creates the message
 * for `type`, then checks each candidate element with FindElement before setting it, grouping the
 * elements by the setter their width needs. kRelays pairs each client message type with the ARM
 * type it reaches OPC as, so a test can loop over all thirty and build each with ARMRequest.
 */
#pragma once
// The client's ARM messages as the tests send them: each with every field it requires set
// and every optional one absent, and the ARM type each reaches OPC as.
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "ctimsg/basemsg.h"
#include "ctimsg/elementids.h"
#include "ctimsg/messages/msgclass.h"
#include "ctimsg/msgtypes.h"

namespace armtest {

// MRDID 5, ZURAgentID `agentSTID`, disposition 37, ApplicationPathID `path`, task 1/2/3.
inline BaseMSGPtr ARMRequest(uint32_t type, uint32_t invokeID, int32_t agentSTID, int32_t path) {
    namespace el = elementid;
    // The element set depends on `type`. The `has` check keeps every setter below to elements this
    // type actually carries, so no element is ever added to a message that lacks it.
    BaseMSGPtr m = catalog::CreateMessage(type);
    auto has = [&](uint32_t id) { return m->FindElement(id, 0, false) != nullptr; };
    if (has(el::InvokeID)) m->SetUINT(el::InvokeID, invokeID);
    // Signed fields: MRDID 5, the agent's ZURAgentID, reason 7, skill group 11, service 12,
    // interrupting MRD 6 and the application path, each set only where present.
    for (auto [id, v] : std::initializer_list<std::pair<uint32_t, int32_t>>{
             {el::MRDID, 5}, {el::ZURAgentID, agentSTID}, {el::Reason, 7}, {el::ARMSkillGroupID, 11},
             {el::ARMServiceID, 12}, {el::InterruptingMRDID, 6}, {el::ApplicationPathID, path}})
        if (has(id)) m->SetINT(id, v);
    // Modes, reason codes and the counts of named variables, named arrays and MRDs are all set to
    // zero as USHORT.
    for (uint32_t id : {el::AgentMode, el::EventReasonCode, el::ApplicationDisposition, el::NumNamedVariables,
                        el::NumNamedArrays, el::NumMRDs})
        if (has(id)) m->SetUSHORT(id, 0);
    if (has(el::ZURDisposition)) m->SetUSHORT(el::ZURDisposition, 37);
    // Every boolean flag the type carries is set to 1.
    for (uint32_t id : {el::IsAvailable, el::MakeRoutable, el::IsInterrupted, el::IsNotReady, el::Paused,
                        el::ApplicationRouted, el::MaintenanceModeAccepted})
        if (has(id)) m->SetBOOL(id, 1);
    // Limits, durations, the interrupting invoke ID and the task count and state all take the
    // value 3 as UINT.
    for (uint32_t id : {el::MaxTaskLimit, el::MaxTasks, el::InterruptingInvokeID, el::AvailableDuration,
                        el::LogonDuration, el::NotReadyDuration, el::RoutableDuration, el::NumTasks, el::TaskState,
                        el::OfferDuration, el::BeginDuration, el::InterruptDuration, el::PauseDuration,
                        el::WrapupDuration})
        if (has(id)) m->SetUINT(id, 3);
    // PreviousZURTaskID gets the same 1/2/3 triple as TaskID.
    for (uint32_t id : {el::TaskID, el::PreviousZURTaskID})
        if (has(id)) m->SetTaskID(id, 1u, 2u, 3u);
    // Each text element the type carries, agent info and all ten application texts, is set to "t".
    for (uint32_t id : {el::AgentInfo, el::ApplicationText1, el::ApplicationText2, el::ApplicationText3,
                        el::ApplicationText4, el::ApplicationText5, el::ApplicationText6, el::ApplicationText7,
                        el::ApplicationText8, el::ApplicationText9, el::ApplicationText10})
        if (has(id)) m->SetSTRING(id, "t");
    return m;
}

// The thirty client messages and the ARM type each goes to OPC as.
inline constexpr std::pair<uint32_t, uint8_t> kRelays[] = {
    {MEDIA_LOGIN_REQ, 49}, {MEDIA_LOGOUT_IND, 51}, {MAKE_AGENT_ROUTABLE_IND, 52},
    {MAKE_AGENT_NOT_ROUTABLE_REQ, 53}, {MAKE_AGENT_READY_IND, 55}, {MAKE_AGENT_NOT_READY_REQ, 56},
    {OFFER_TASK_IND, 58}, {OFFER_APPLICATION_TASK_REQ, 59}, {START_TASK_IND, 61},
    {START_APPLICATION_TASK_REQ, 62}, {PAUSE_TASK_IND, 64}, {RESUME_TASK_IND, 65}, {WRAPUP_TASK_IND, 66},
    {END_TASK_IND, 67}, {AGENT_INTERRUPT_ACCEPTED_IND, 70}, {AGENT_INTERRUPT_UNACCEPTED_IND, 71},
    {AGENT_INTERRUPT_DONE_ACCEPTED_IND, 73}, {CHANGE_MAX_TASK_LIMIT_REQ, 74}, {OVERRIDE_LIMIT_REQ, 76},
    {UPDATE_TASK_CONTEXT_IND, 78}, {BEGIN_AGENT_INIT_IND, 79}, {AGENT_INIT_REQ, 80}, {END_AGENT_INIT_IND, 82},
    {TASK_INIT_IND, 83}, {SET_APP_PATH_DATA_IND, 102}, {TASK_INIT_REQ, 103}, {GET_AGENT_TASKS_REQ, 112},
    {SNAPSHOT_TASK_REQ, 114}, {AGENT_TASKS_REQUEST_EVENT, 116}, {DESKTOP_CONNECTED_IND, 121},
};

}  // namespace armtest
