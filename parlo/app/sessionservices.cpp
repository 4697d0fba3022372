// The small services of a session: the call and ECC variables it registers for, the requests
// the server refuses, the pre-call messages request with OPC's answer, OPC's answer to a
// call-data request, the client's own event reports and OPC's persistent-data answer.
#include <cstdlib>
#include <string>
#include <vector>

#include "ctimsg/eccdefs.h"
#include "ctimsg/eccelement.h"
#include "ctimsg/elementids.h"
#include "ctimsg/failurecodes.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/names.h"
#include "ctimsg/servicemask.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "opcmsg/answermsgs.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appport.h"
#include "parlo/app/callhelpers.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/app/relayroad.h"
#include "parlo/app/resultcodes.h"
#include "parlo/common/svrtrace.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/opclink/opcwriters.h"
#include "parlo/session/session.h"

namespace {

namespace el = elementid;

// Bits 0 to 9 stand for CallVariable1 to CallVariable10. Any higher bit refuses the request; for
// example, 0x0400 fails while 0x0201 passes.
constexpr uint16_t kCallVariableBits = 0x03FF;  // CallVariable1 to CallVariable10
// A pre-call request needs at least one of these services.
constexpr uint32_t kNeedsPrecallServices =
    servicemask::CLIENT_EVENTS | servicemask::ALL_EVENTS | servicemask::PERIPHERAL_MONITOR;
// This value asks for any peripheral. For a CLIENT_EVENTS client it is replaced by the client's
// own peripheral.
constexpr uint32_t kAnyPeripheral = 0xFFFFFFFF;

// The client event reports without an object name and with one, by ObjectState 0, 1 and any
// other.
constexpr uint32_t kEventReportEMS[] = {0x612E8009, 0xA12E800A, 0xE12E800B};
// Both tables are indexed by the severity computed from ObjectState: 0, 1, or 2 for anything
// higher.
constexpr uint32_t kObjectEventReportEMS[] = {0x612E800C, 0xA12E800D, 0xE12E800E};

// WEXA_CIL clients get no success confirmation for variables or call data. Their failure
// confirmations carry the WEXACILClientID.
bool IsWEXACIL(const ClientCB& client) { return (client.GetServiceMask() & servicemask::WEXA_CIL) != 0; }

// Reads the leading base-10 digits and ignores the rest, so "12abc" gives 12. A null or
// non-numeric text gives 0, and the result is narrowed to int32_t.
int32_t DecimalOf(const char* text) {
    return text != nullptr ? static_cast<int32_t>(std::strtol(text, nullptr, 10)) : 0;
}

}  // namespace

void CTIApplication::ProcessRegisterVariablesRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    ClientCB* client = relayroad::OpenRequest(sessionID, "ProcessRegisterVariablesRequest - sessionID %d not found",
                                              "ProcessRegisterVariablesRequest");
    if (client == nullptr) return;
    const std::string cilID = IsWEXACIL(*client) ? ElementText(*msg, el::WEXACILClientID) : std::string();
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    const uint16_t mask = msg->GetUSHORT(el::CallVariableMask);
    // The mask is checked before anything is registered, so a bad mask changes nothing for the
    // session.
    if ((mask & ~kCallVariableBits) != 0) {
        (void)relayroad::SendFailureConf(sessionID, invokeID, E_CTI_INVALID_CALL_VARIABLE_MASK, cilID.c_str());
        return;
    }
    (void)SessionProtocol::SetRegisteredCallVars(sessionID, mask);
    uint32_t failure = 0;
    if (msg->GetUSHORT(el::NumNamedVariables) > 0 || msg->GetUSHORT(el::NumNamedArrays) > 0) {
        std::vector<NameValueStruct> names;
        msg->GetECCList(el::ExpandedCallContxt, names);
        // Each known name is registered even when another name fails. Only the first failure is
        // reported, but every failure is traced.
        for (const NameValueStruct& entry : names) {
            ECCExpandedCallVariable definition;
            const int error = LookupECCVariableByName(entry.name, definition);
            if (error == ECC_SUCCESS) {
                RegisterECCVariable(definition.ExpandedCallVariableID, entry.name.c_str(), client);
                continue;
            }
            const uint32_t status = ECCErrorToCTIError(error, entry.isArray);
            EMSTraceMessage("ProcessRegisterVariablesRequest - error %d(%s) registering %s", error,
                            StatusCodeName(static_cast<int32_t>(status)), entry.name.c_str());
            if (failure == 0) failure = status;
        }
    }
    if (failure != 0) {
        (void)relayroad::SendFailureConf(sessionID, invokeID, failure, cilID.c_str());
        return;
    }
    // A WEXA_CIL client that succeeds gets no confirmation at all.
    if (IsWEXACIL(*client)) return;
    RegisterVariablesConfMSG conf;
    conf.SetUINT(el::InvokeID, invokeID);
    if (ValidateMessage("RegisterVariablesConf", conf)) (void)SessionProtocol::SendResponseMSG(sessionID, conf, received);
}

void CTIApplication::ProcessUnsupportedRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    const ClientCB* client = relayroad::OpenRequest(sessionID, "ProcessUnsupportedRequest - sessionID %d not found",
                                                    "ProcessUnsupportedRequest");
    if (client == nullptr) return;
    // CLIENT_CONTROL clients are refused with the specified-device code, and every other client
    // with the calling-device code. The request's InvokeID is echoed back.
    const bool control = (client->GetServiceMask() & servicemask::CLIENT_CONTROL) != 0;
    (void)SendControlFailure(sessionID, msg->GetUINT(el::InvokeID),
                             control ? failurecode::Of("CF_PRIVILEGE_VIOLATION_ON_SPECIFIED_DEVICE")
                                     : failurecode::Of("CF_PRIVILEGE_VIOLATION_ON_CALLING_DEVICE"),
                             0, nullptr);
}

void CTIApplication::ProcessGetPrecallMessagesRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    const ClientCB* client = relayroad::OpenRequest(
        sessionID, "ProcessGetPrecallMessagesRequest - sessionID %d not found", "ProcessGetPrecallMessagesRequest");
    if (client == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    uint32_t periph = msg->GetUINT(el::CTIPeripheralID);
    const uint32_t mrdID = static_cast<uint32_t>(msg->GetINT(el::MRDID));
    const uint32_t services = client->GetServiceMask();
    // The peripheral is replaced before the service check, so a refused client still gets the
    // plain E_CTI_FUNCTION_NOT_AVAILABLE.
    if ((services & servicemask::CLIENT_EVENTS) != 0 && periph == kAnyPeripheral)
        periph = static_cast<uint32_t>(client->GetPeripheralID());
    if ((services & kNeedsPrecallServices) == 0) {
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE);
        return;
    }
    // The record's own OPCInvokeID goes to OPC, and the answer is matched back through it.
    OPCReq* record = relayroad::OpenRecord(sessionID, invokeID, received);
    (void)SendGetPrecallMessagesReq(record->OPCInvokeID, periph, mrdID, invokeID, sessionID);
}

void CTIApplication::ProcessGetPrecallMessagesResponse(const uint8_t* body, size_t length) {
    OPCRequestAnswer a;
    // A body that ReadAnswer refuses is dropped with no confirmation to anyone.
    if (!relayroad::ReadAnswer(body, length, OPCAnswerForm::Plain, &a, "ProcessGetPrecallMessagesResponse")) return;
    if (EMSGetTraceMask() & tracebit::TR_PROC_6)
        EMSTraceMessage("GET_PRECALL_MESSAGES_RESP: InvokeID=0x%x ResultCode=%d (%s), uniqueInstanceID=%s", a.InvokeID,
                        static_cast<int>(a.ResultCode), ResultCodeName(a.ResultCode), a.UniqueInstanceID.c_str());
    // The confirmation goes whatever the result: the client only learns that OPC answered.
    relayroad::AnswerRequest(*this, a, "ProcessGetPrecallMessagesResponse", [](ClientCB& client, const OPCReq& record) {
        GetPrecallMessagesConfMSG conf;
        relayroad::SendConf(conf, client, record, "ProcessGetPrecallMessagesResponse");
    });
}

void CTIApplication::ProcessCallDataResponse(const uint8_t* body, size_t length) {
    OPCRequestAnswer a;
    if (!relayroad::ReadAnswer(body, length, OPCAnswerForm::WithFlags, &a, "ProcessCallDataResponse")) return;
    if (EMSGetTraceMask() & tracebit::TR_PROC_6)
        EMSTraceMessage("SET_CALL_DATA_RESP: InvokeID=0x%x ResultCode=%d (%s) Flags=0x%x, uniqueInstanceID=%s",
                        a.InvokeID, static_cast<int>(a.ResultCode), ResultCodeName(a.ResultCode), a.Flags,
                        a.UniqueInstanceID.c_str());
    // The checks run in order. A nonzero result code is mapped through ResultCodeStatus.
    // Otherwise, nonzero flags mean E_CTI_PROTECTED_VARIABLE, so result 0 with flags 1 fails as
    // protected. Only result 0 with flags 0 confirms.
    relayroad::AnswerRequest(*this, a, "ProcessCallDataResponse", [&a](ClientCB& client, const OPCReq& record) {
        const int32_t sessionID = client.GetSessionID();
        if (a.ResultCode != 0) {
            (void)relayroad::SendFailureConf(sessionID, record.ClientInvokeID, ResultCodeStatus(a.ResultCode),
                                             record.WEXACILClientID.c_str());
        } else if (a.Flags != 0) {
            (void)relayroad::SendFailureConf(sessionID, record.ClientInvokeID, E_CTI_PROTECTED_VARIABLE,
                                             record.WEXACILClientID.c_str());
        } else if (!IsWEXACIL(client)) {
            SetCallDataConfMSG conf;
            relayroad::SendConf(conf, client, record, "ProcessCallDataResponse");
        }
    });
}

void CTIApplication::ProcessClientEventReportRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    ClientCB* client = ClientCB::Find(sessionID);
    // Even without a session record, the InvokeID is answered with E_CTI_FUNCTION_NOT_AVAILABLE.
    if (client == nullptr) {
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE);
        EMSTraceMessage("*** ProcessClientEventReportRequest - sessionID %d not found ***", static_cast<int>(sessionID));
        return;
    }
    if (ClientCB::IsTraceOn(client, ClientCB::kTraceSession))
        EMSTraceMessage("CTIApplication::ProcessClientEventReportRequest - sessionID %d", static_cast<int>(sessionID));
    const uint16_t state = msg->GetUSHORT(el::ObjectState);
    const std::string name = ElementText(*msg, el::ObjectName);
    const std::string text = ElementText(*msg, el::CTIText);
    // ObjectState 0 maps to 0 and 1 to 1; any larger value, such as 5, maps to 2.
    const size_t severity = state < 2 ? state : 2;
    // The three reserved names set a client count from the decimal text and raise no event. Any
    // other non-empty name raises the named event.
    if (name.empty()) {
        EMSEvent0I2S(kEventReportEMS[severity], 0, 0, client->GetClientID().c_str(), text.c_str());
    } else if (name == "WEXA_NUM_CLIENTS") {
        client->SetWEXANumClients(DecimalOf(text.c_str()));
        EMSTraceMessage("CTIApplication::ProcessClientEventReportRequest - WEXA_NUM_CLIENT:%d",
                        static_cast<int>(client->GetWEXANumClients()));
    } else if (name == "FOSTREL_NUM_CLIENTS") {
        client->SetFOSTRELNumClients(DecimalOf(text.c_str()));
        EMSTraceMessage("CTIApplication::ProcessClientEventReportRequest - FOSTREL_NUM_CLIENT:%d",
                        static_cast<int>(client->GetFOSTRELNumClients()));
    } else if (name == "HARNIX_NUM_CLIENTS") {
        client->SetHARNIXNumClients(DecimalOf(text.c_str()));
        EMSTraceMessage("CTIApplication::ProcessClientEventReportRequest - HARNIX_NUM_CLIENT:%d",
                        static_cast<int>(client->GetHARNIXNumClients()));
    } else {
        EMSEvent0I3S(kObjectEventReportEMS[severity], 0, 0, client->GetClientID().c_str(), name.c_str(), text.c_str());
    }
    // Every report from a known session is confirmed, whichever branch it took.
    ClientEventReportConfMSG conf;
    conf.SetUINT(el::InvokeID, invokeID);
    if (ValidateMessage("ProcessClientEventReportRequest", conf))
        (void)SessionProtocol::SendResponseMSG(sessionID, conf, received);
}

void CTIApplication::ProcessGetPersistentDataResponse(const uint8_t* body, size_t length) {
    OPCPersistentDataResp r;
    // A parsed answer is only traced; no client or OPC request is answered.
    const OPCBodyResult parsed = ParsePersistentDataResp(body, length, &r);
    if (!parsed.ok) {
        EMSTraceMessage("CTIApplication::ProcessGetPersistentDataResponse - malformed body dropped: %s",
                        parsed.Text().c_str());
        return;
    }
    EMSTraceMessage("ProcessGetPersistentDataResponse - UNSUPPORTED Handle:%d NumBytes:%d", static_cast<int>(r.Handle),
                    static_cast<int>(r.NumBytes));
}
