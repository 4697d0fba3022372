// OPC's legacy pre-call event relayed to the sessions that take all events, OPC's answer to a
// client's application data, and the bad-call report a client sends about a call with OPC's
// answer to it.
#include <string>
#include <vector>

#include "ctimsg/eccelement.h"
#include "ctimsg/elementids.h"
#include "ctimsg/expandedcallcontext.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/names.h"
#include "ctimsg/servicemask.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "opcmsg/answermsgs.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appport.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/app/relayroad.h"
#include "parlo/app/resultcodes.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/opclink/opcwriters.h"
#include "parlo/session/session.h"

namespace {

namespace el = elementid;

// Each call variable longer than this is cut to its first 40 characters before it is traced or
// sent; a 55-character variable goes out as 40.
constexpr size_t kMaxCallVariable = 40;
constexpr int kAnyActive = 1;  // the connection selector of the bad-call look-up
// The position in e.CallVariables picks the element: index 0 is sent as CallVariable1 and index 9
// as CallVariable10.
constexpr uint32_t kCallVariables[] = {el::CallVariable1, el::CallVariable2, el::CallVariable3, el::CallVariable4,
                                       el::CallVariable5, el::CallVariable6, el::CallVariable7, el::CallVariable8,
                                       el::CallVariable9, el::CallVariable10};

}  // namespace

// Parses OPC's event, trims the call variables, traces it, unpacks its ECC data into named
// variables and, on the active server only, builds one event that is written to every session
// taking all events; a malformed body is traced and dropped.
void CTIApplication::ProcessAgentLegacyPrecallEvent(const uint8_t* body, size_t length) {
    OPCLegacyPreCallEvent e;
    const OPCBodyResult parsed = ParseLegacyPreCallEvent(body, length, &e);
    if (!parsed.ok) {
        EMSTraceMessage("CTIApplication::ProcessAgentLegacyPrecallEvent - malformed body dropped: %s",
                        parsed.Text().c_str());
        return;
    }
    // The trim runs before the trace, so the trace shows what the clients receive.
    for (std::string& v : e.CallVariables)
        if (v.size() > kMaxCallVariable) v.resize(kMaxCallVariable);
    // The two flags are read once and used both for the trace and for the message's constructor,
    // so the trace and the message use the same settings.
    const bool periphVariables = IsPeriphVariablesTraceOn(), eccVariables = IsECCVariablesTraceOn();
    const bool traced = (EMSGetTraceMask() & tracebit::TR_PROC_6) != 0;
    if (traced) {
        EMSTraceMessage("AGENT_LEGACY_PRE_CALL_EVENT - RouteSelected=%s RouterCallKey=%d %d", e.RouteSelected.c_str(),
                        static_cast<int>(e.RouterCallKeyDay), static_cast<int>(e.RouterCallKeyCallID));
        EMSTraceMessage("                             ANI=%s UtoU=%s DNIS=%s CED=%s", e.ANI.c_str(),
                        e.UserToUserInfo.c_str(), e.DNIS.c_str(), e.CED.c_str());
        if (periphVariables) {
            const auto& v = e.CallVariables;
            EMSTraceMessage("                     Var1=%s Var2=%s Var3=%s Var4=%s Var5=%s \t\t\t\tVar6=%s Var7=%s "
                            "Var8=%s Var9=%s Var10=%s",
                            v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(), v[4].c_str(), v[5].c_str(),
                            v[6].c_str(), v[7].c_str(), v[8].c_str(), v[9].c_str());
        }
        EMSTraceMessage("                             CallTypeID=%ld PreCallInvokeID=%ld",
                        static_cast<long>(e.CallTypeID), static_cast<long>(e.PreCallInvokeID));
    }
    std::vector<NameValueStruct> variables;
    // The named variables are split by kind: three variables, one with isArray 1, give arrays 1
    // and scalars 2.
    uint16_t arrays = 0, scalars = 0;
    // The ECC is decoded and traced even on a server that is not active, and returns before
    // anything is sent.
    if (!e.ECC.empty()) {
        ExpandedCallContext context;
        (void)context.SetECCBindata(static_cast<int32_t>(e.ECC.size()), e.ECC.data());
        if (traced && eccVariables) (void)context.TraceByName();
        (void)context.GetListByName(variables);
        for (const NameValueStruct& v : variables) ++(v.isArray == 1 ? arrays : scalars);
    }
    // Only the active server relays the event; the trace above is written on either server.
    if (!MDSIO::IsServerActive()) return;
    AgentLegacyPrecallEventMSG event(eccVariables, periphVariables);
    event.SetUINT(el::MonitorID, 0);
    // The counts are set before the list is attached, so a failed attach at 130 can reset them.
    event.SetUSHORT(el::NumNamedVariables, scalars);
    event.SetUSHORT(el::NumNamedArrays, arrays);
    // RouteSelected and the key's day and call ID are required by the message: without them
    // the event would fail its check and reach nobody. A key of 0, 0, 0 (none) goes as zeros
    // without its sequence number.
    event.SetSTRINGMax(el::RouteSelected, e.RouteSelected);
    event.SetUINT(el::RouterCallKeyDay, e.RouterCallKeyDay);
    event.SetUINT(el::RouterCallKeyCallID, e.RouterCallKeyCallID);
    if (e.RouterCallKeyDay != 0 || e.RouterCallKeyCallID != 0 || e.RouterCallKeySequenceNum != 0)
        event.SetUINT(el::RouterCallKeySequenceNum, e.RouterCallKeySequenceNum);
    // Empty optional fields are left out of the message rather than sent as empty strings.
    if (!e.ANI.empty()) event.SetSTRINGMax(el::ANIField, e.ANI);
    // User-to-user data is sent as raw bytes with the string's own size, so bytes after an
    // embedded zero are kept.
    if (!e.UserToUserInfo.empty())
        event.SetUNSPEC(el::UserToUserField, reinterpret_cast<const uint8_t*>(e.UserToUserInfo.data()),
                        static_cast<int>(e.UserToUserInfo.size()));
    if (!e.DNIS.empty()) event.SetSTRINGMax(el::DialedNumberField, e.DNIS);
    if (!e.CED.empty()) event.SetSTRINGMax(el::CEDField, e.CED);
    // Only non-empty variables get an element, so a message may carry Var2 without Var1.
    for (size_t i = 0; i < e.CallVariables.size(); ++i)
        if (!e.CallVariables[i].empty()) event.SetSTRINGMax(kCallVariables[i], e.CallVariables[i]);
    if (!variables.empty()) {
        // On failure the named-variable counts are set back to zero, so the message does not
        // announce variables it lacks; too much data is also reported through
        // ReportECCTooMuchData.
        if (const int failure = event.SetECCList(variables); failure != 0) {
            EMSTraceMessage("ProcessAgentLegacyPrecallEvent: Error setting ECC variables with error %s.  ECC variables "
                            "removed from message.",
                            StatusCodeName(failure));
            event.SetUSHORT(el::NumNamedVariables, 0);
            event.SetUSHORT(el::NumNamedArrays, 0);
            if (failure == E_CTI_TOO_MUCH_DATA) ReportECCTooMuchData();
        }
    }
    event.SetUINT(el::FltCallTypeID, e.CallTypeID);
    event.SetUINT(el::PreCallInvokeID, e.PreCallInvokeID);
    // A message that fails validation reaches no one; a null session with DistributeAllEvents
    // sends it to every session that takes all events.
    if (ValidateMessage("ProcessAgentLegacyPrecallEvent", event))
        (void)SessionProtocol::WriteMSG(nullptr, 0, event, SessionProtocol::DistributeAllEvents);
}

// Reads OPC's answer with its flags, and AnswerRequest hands the lambda the client and request
// record that match it. The result code is checked before the flags: ResultCode 0 with Flags 0x1
// gives E_CTI_PROTECTED_VARIABLE, any non-zero result gives E_CTI_UNSPECIFIED_FAILURE, and both
// zero give a confirmation.
void CTIApplication::ProcessAppDataResponse(const uint8_t* body, size_t length) {
    OPCRequestAnswer a;
    if (!relayroad::ReadAnswer(body, length, OPCAnswerForm::WithFlags, &a, "ProcessAppDataResponse")) return;
    if (EMSGetTraceMask() & tracebit::TR_PROC_6)
        EMSTraceMessage("SET_APP_DATA_RESP: InvokeID=0x%x ResultCode=%d (%s) Flags=0x%x, uniqueInstanceID=%s",
                        a.InvokeID, static_cast<int>(a.ResultCode), ResultCodeName(a.ResultCode), a.Flags,
                        a.UniqueInstanceID.c_str());
    relayroad::AnswerRequest(*this, a, "ProcessAppDataResponse", [&a](ClientCB& client, const OPCReq& record) {
        if (a.ResultCode != 0)
            (void)SessionProtocol::SendFailureConfMSG(client.GetSessionID(), record.ClientInvokeID,
                                                      E_CTI_UNSPECIFIED_FAILURE);
        else if (a.Flags != 0)
            (void)SessionProtocol::SendFailureConfMSG(client.GetSessionID(), record.ClientInvokeID,
                                                      E_CTI_PROTECTED_VARIABLE);
        else
            {
            // The confirmation starts empty; SendConf fills it from the request record.
            SetAppDataConfMSG conf;
            relayroad::SendConf(conf, client, record, "ProcessAppDataResponse");
        }
    });
}

// Checks the session's service mask, looks up the connection the report names, and relays the
// report to OPC. A known connection supplies its call ID, device ID type and device ID. An unknown
// call is reported with the client's own values.
void CTIApplication::ProcessBadCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    ClientCB* client = relayroad::OpenRequest(sessionID, "*** ProcessBadCallRequest - sessionID %d not found ***",
                                              "CTIApplication::ProcessBadCallRequest");
    if (client == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    if ((client->GetServiceMask() & servicemask::CALL_DATA_UPDATE) == 0) {
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE);
        return;
    }
    const uint32_t periph = msg->GetUINT(el::CTIPeripheralID);
    uint32_t callID = msg->GetUINT(el::ConnectionCallID);
    auto type = static_cast<int16_t>(msg->GetUSHORT(el::ConnectionDeviceIDType));
    std::string deviceID = ElementText(*msg, el::ConnectionDeviceID);
    // Set by FindConnection when the call exists even though no matching connection was found.
    int callKnown = 0;
    CTICSTAConnection* connection =
        FindConnection(client, periph, callID, type, deviceID.c_str(), nullptr, kAnyActive, &callKnown);
    // A known call without this party is refused; a call the server does not know at all is still
    // reported, as the client described it.
    if (connection == nullptr && callKnown != 0) {
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_NOT_CALL_PARTY);
        return;
    }
    // The session's agent ID takes precedence; the call's agent ID is used only when the session
    // has none.
    std::string agentID = client->GetAgentID();
    if (connection != nullptr) {
        if (connection->m_Call != nullptr) {
            callID = connection->m_Call->m_CallID;
            if (agentID.empty()) agentID = connection->m_Call->GetAgentID();
        }
        type = static_cast<int16_t>(connection->m_OPCDeviceIDType);
        // strnlen keeps the copy within the fixed field, also when the field fills it without a
        // terminating zero.
        deviceID.assign(connection->m_OPCDeviceID, strnlen(connection->m_OPCDeviceID, sizeof connection->m_OPCDeviceID));
    }
    // The record is opened before the send. Its OPCInvokeID goes to OPC with the client's invoke
    // ID and session, so OPC's answer can be matched back to this client.
    OPCReq* record = relayroad::OpenRecord(sessionID, invokeID, received);
    (void)SendBadCallReq(record->OPCInvokeID, periph, callID, type, deviceID, agentID, invokeID, sessionID);
}

// Reads OPC's answer in the plain form, which has no flags, and traces it before answering the
// waiting client.
void CTIApplication::ProcessBadCallResponse(const uint8_t* body, size_t length) {
    OPCRequestAnswer a;
    if (!relayroad::ReadAnswer(body, length, OPCAnswerForm::Plain, &a, "ProcessBadCallResponse")) return;
    if (EMSGetTraceMask() & tracebit::TR_PROC_6)
        EMSTraceMessage("BAD_CALL_RESP: InvokeID=0x%x ResultCode=%d (%s), UniqueInstanceID=%s", a.InvokeID,
                        static_cast<int>(a.ResultCode), ResultCodeName(a.ResultCode), a.UniqueInstanceID.c_str());
    // The client hears only that OPC took the report, whatever its result.
    relayroad::AnswerRequest(*this, a, "ProcessBadCallResponse", [](ClientCB& client, const OPCReq& record) {
        {
            BadCallConfMSG conf;
            relayroad::SendConf(conf, client, record, "ProcessBadCallResponse");
        }
    });
}
