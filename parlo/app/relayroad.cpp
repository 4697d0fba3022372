// The shared steps of the requests relayed to OPC and of their answers.
#include "parlo/app/relayroad.h"

#include "ctimsg/basemsg.h"
#include "ctimsg/elementids.h"
#include "nuvlib/ems.h"
#include "nuvlib/lockguard.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appport.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/ctilock.h"
#include "parlo/common/meterids.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/ports.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/session/session.h"

namespace relayroad {

ClientCB* OpenRequest(int32_t sessionID, const char* missing, const char* handler) {
    ClientCB* client = ClientCB::Find(sessionID);
    if (client == nullptr) {
        // The caller's format receives the session ID as its only argument.
        EMSTraceMessage(missing, static_cast<int>(sessionID));
        return nullptr;
    }
    if (ClientCB::IsTraceOn(client, ClientCB::kTraceSession))
        EMSTraceMessage("%s - sessionID %d", handler, static_cast<int>(sessionID));
    return client;
}

OPCReq* OpenRecord(int32_t sessionID, uint32_t invokeID, uint64_t received, const std::string& cilID) {
    // Each record gets a fresh unique ID from the application server port; that ID is the OPC
    // invoke ID that OPC's answer is matched by.
    OPCReq* record = OPCReq::Allocate(sessionID, invokeID, GetAppServerPort().GetUniqueID());
    record->ReceiveTime = received;
    // AnswerRequest measures the OPC response meter from this SendTime.
    record->SendTime = FileTimeNow();
    record->WEXACILClientID = cilID;
    return record;
}

bool ReadAnswer(const uint8_t* body, size_t length, OPCAnswerForm form, OPCRequestAnswer* answer,
                const char* handler) {
    const OPCBodyResult parsed = ParseRequestAnswer(body, length, form, answer);
    if (!parsed.ok)
        EMSTraceMessage("CTIApplication::%s - malformed body dropped: %s", handler, parsed.Text().c_str());
    return parsed.ok;
}

void SendConf(BaseMSG& conf, const ClientCB& client, const OPCReq& record, const char* label) {
    conf.SetUINT(elementid::InvokeID, record.ClientInvokeID);
    // A conf that fails validation is not sent, and the caller is not told.
    if (ValidateMessage(label, conf))
        (void)SessionProtocol::SendResponseMSG(client.GetSessionID(), conf, record.ReceiveTime);
}

int SendFailureConf(int32_t sessionID, uint32_t invokeID, uint32_t status, const char* text) {
    // Null or empty text takes the plain path, with no locks taken here.
    if (text == nullptr || text[0] == '\0') return SessionProtocol::SendFailureConfMSG(sessionID, invokeID, status);
    SessionProtocol* master = SessionProtocol::Master();
    if (master == nullptr) return 0;
    // The master's session lock is taken first, then the session's own. Both guards release on
    // every return.
    LockGuard<CTILockObject> hold(master->SessionLock(), "SessionProtocol::SendFailureConfMSGEx");
    SessionProtocol* session = SessionProtocol::FindSession(static_cast<uint32_t>(sessionID));
    if (session == nullptr) return 0;
    LockGuard<CTILockObject> own(session->SessionLock(), "SessionProtocol::SendFailureConfMSGEx");
    return session->SendFailureConfMSGEx(invokeID, status, text);
}

void AnswerRequest(const CTIApplication& app, const OPCRequestAnswer& answer, const char* handler,
                   const std::function<void(ClientCB& client, const OPCReq& record)>& deliver) {
    if (!MDSIO::IsServerActive()) return;
    OPCReq* record = OPCReq::Find(answer.InvokeID);
    // made is true whenever the first look-up fails, but it matters only once a record exists past
    // the null check.
    const bool made = record == nullptr;
    if (made && !answer.UniqueInstanceID.empty()) {
        const int32_t sessionID = model::Sessions().FindSessionByUniqueInstanceID(answer.UniqueInstanceID.c_str());
        if (sessionID != -1) {
            // The made record has OPC invoke ID 0 and the answer's ClientInvokeID. Its SendTime is
            // never set here, which is why the meter skips it.
            record = OPCReq::Allocate(sessionID, answer.ClientInvokeID, 0);
            record->ReceiveTime = FileTimeNow();
        }
    }
    if (record == nullptr) {
        if (app.IsActive())
            EMSTraceMessage("*** %s: No pending request with uniqueID 0x%x clientInvokeID 0x%x ***", handler,
                            answer.InvokeID, answer.ClientInvokeID);
        return;
    }
    // A record made after a failover has no time of its own to measure from.
    if (!made) {
        const uint64_t now = FileTimeNow();
        // FileTimeNow ticks are divided by 10000 to give milliseconds: 25,000,000 ticks gives 2500
        // ms. A clock at or before SendTime records 0.
        model::Server().UpdateMeter(meter::OPCResponse,
                                    now > record->SendTime ? static_cast<int>((now - record->SendTime) / 10000) : 0);
    }
    // The client is found by the record's session ID. A client that is missing or not OPEN gets
    // nothing, yet the record is still released below.
    if (ClientCB* client = ClientCB::Find(record->SessionID); client != nullptr && client->GetState() == ClientCB::OPEN)
        deliver(*client, *record);
    OPCReq::Release(record);
}

}  // namespace relayroad
