// CSTA confirmations matched to the requests they answer, and answered through the
// confirmation table.
#include "parlo/app/cstaconfirm.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <string>

#include "nuvlib/ems.h"
#include "nuvlib/lockguard.h"
#include "opcmsg/cstaconfirmations.h"
#include "opcmsg/opcnames.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/callhelpers.h"
#include "parlo/app/appport.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/app/cstaintake.h"
#include "parlo/common/meterids.h"
#include "parlo/common/svrtrace.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/session/session.h"

namespace {

// The event type of each confirmation class, from its row of cstaconfirmations.def.
template <class Conf>
constexpr uint16_t kConfType = 0;
// Matches each CSTA confirmation from OPC to the request that caused it and answers the client
// through a compile-time table built from confirmationtable.def. ProcessCSTAConfirmation looks up
// the row by event type and builds the confirmation object. It finds the OPCReq by invoke ID, or
// rebuilds one from the session's unique instance ID, and updates the response meter. Then it runs
// the row's handler or sends a control failure. Every path that holds a request releases it at the
// end, and a static_assert checks that each confirmation class has exactly one row.
#define CSTA_CONF(Class, type, body, pd, copies) \
    template <>                                  \
    constexpr uint16_t kConfType<Class> = type;
#include "opcmsg/cstaconfirmations.def"
#undef CSTA_CONF

// Any handler whose confirmation parameter takes the row's class (the class itself or its
// base) is called with it.
template <class Conf, auto Handler>
void Run(CTIApplication& app, ClientCB* client, TPCSTAConfMsg& conf, OPCReq* request) {
    (app.*Handler)(client, static_cast<Conf*>(&conf), request);
}

// A row whose event type is above 255 has no index slot. Its indexing of kIndex goes out of range
// during constant evaluation, so the build fails.
constexpr int kMaxConfType = 255;
// 100 ns FILETIME units in a millisecond.
constexpr uint64_t kFileTimePerMs = 10000;

}  // namespace

// Only Built rows get a function: Run instantiated for the row's class and handler. NoHandler and
// Failure rows keep null and are answered with a control failure instead.
#define APP_CONF_FN_Built(conf, handler) &Run<conf, &CTIApplication::handler>
#define APP_CONF_FN_NoHandler(conf, handler) nullptr
#define APP_CONF_FN_Failure(conf, handler) nullptr

struct CSTAConfirmationTable {
    // The rows and their index are constexpr and built at compile time, so lookups need no lock.
    static constexpr auto kRows = std::to_array<CSTAConfRoute>({
#define CONF_ROW(conf, handler, state)                                                       \
    {kConfType<conf>, #conf, "CTIApplication::" #handler, CSTAConfState::state,              \
     APP_CONF_FN_##state(conf, handler)},
#include "parlo/app/confirmationtable.def"
    });
    static constexpr auto kIndex = [] {
        std::array<int16_t, kMaxConfType + 1> index{};
        // Slots start at -1. A duplicate event type overwrites its slot with the later row, and
        // OneRowPerClass then catches the mismatch.
        for (auto& slot : index) slot = -1;
        for (size_t i = 0; i < kRows.size(); ++i) index[kRows[i].eventType] = static_cast<int16_t>(i);
        return index;
    }();
};


namespace {
// Rejects type 0 (a class with no row in cstaconfirmations.def keeps the primary template's 0),
// any type above 255, and a row whose slot points to another row (a duplicate). It also rejects a
// row count other than CSTAConfRow::Count.
constexpr bool OneRowPerClass() {
    const auto& rows = CSTAConfirmationTable::kRows;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].eventType == 0 || rows[i].eventType > kMaxConfType ||
            CSTAConfirmationTable::kIndex[rows[i].eventType] != static_cast<int16_t>(i))
            return false;
    return rows.size() == static_cast<size_t>(CSTAConfRow::Count);
}
static_assert(OneRowPerClass(), "every confirmation class has exactly one row");
}  // namespace

std::span<const CSTAConfRoute> CSTAConfRoutes() { return CSTAConfirmationTable::kRows; }

const CSTAConfRoute* FindCSTAConfRoute(int32_t eventType) {
    // Negative types and types above 255 are refused before indexing, and an empty slot (-1) gives
    // null.
    if (eventType < 0 || eventType > kMaxConfType) return nullptr;
    const int16_t i = CSTAConfirmationTable::kIndex[static_cast<size_t>(eventType)];
    return i < 0 ? nullptr : &CSTAConfirmationTable::kRows[static_cast<size_t>(i)];
}

void CTIApplication::ProcessCSTAConfirmation(const CSTAMessage& message) {
    const CSTAEventRecord& record = message.Record();
    const uint16_t type = record.EventType();
    const CSTAConfRoute* route = FindCSTAConfRoute(type);
    std::unique_ptr<TPCSTAConfMsg> conf;
    // A confirmation object is built only for a type that has a row. The peripheral ID is narrowed
    // to 16 bits.
    if (route != nullptr) conf = CreateCSTAConfirmation(static_cast<uint16_t>(message.PeripheralID()), record);
    // Null covers both an unrouted type and a failed creation, and both are traced as
    // unimplemented.
    if (conf == nullptr) {
        EMSTraceMessage("*** ProcessCSTAConfirmation: Unimplemented CSTAEvent %s (%d) received ... ignored ***",
                        CSTAEventTypeName(type), static_cast<int>(type));
        return;
    }
    if (EMSGetTraceMask() & tracebit::TR_PROC_6) conf->Trace("", 0, 0);
    // Without the server-active flag the records stay for the side that will answer them.
    if (!MDSIO::IsServerActive()) return;

    OPCReq* request = OPCReq::Find(conf->InvokeID());
    bool rebuilt = false;
    // When the invoke ID finds no request, the unique instance ID carried by the message is tried
    // instead.
    if (request == nullptr) {
        const std::string uniqueID(message.UniqueInstanceID());
        if (EMSGetTraceMask() & tracebit::TR_PROC_4)
            EMSTraceMessage("Request unable to be found by invokeID %d, searching by unique instance ID %s",
                            static_cast<int>(conf->InvokeID()), uniqueID.c_str());
        int32_t sessionID = -1;
        // Without a master, or with an empty unique ID, sessionID stays at -1. The lookup runs
        // under the session lock.
        if (SessionProtocol* master = SessionProtocol::Master(); master != nullptr && !uniqueID.empty()) {
            LockGuard<CTILockObject> hold(master->SessionLock(), "CTIApplication::ProcessCSTAConfirmation");
            if (SessionProtocol* session = SessionProtocol::FindSessionByUniqueInstanceID(uniqueID))
                sessionID = session->GetSessionID();
        }
        if (sessionID < 0) {
            // The miss is traced only when the application is active. Either way the confirmation
            // is dropped with no answer.
            if (IsActive())
                EMSTraceMessage("*** ProcessCSTAConfirmation: No pending request with uniqueID 0x%x, clientInvokeID "
                                "0x%x ***",
                                conf->InvokeID(), conf->ClientInvokeID());
            return;
        }
        // After a failover the other side's records are gone: the session is named by its id.
        request = OPCReq::Allocate(sessionID, conf->ClientInvokeID(), 0);
        // The rebuilt record takes the session ID found and the confirmation's client invoke ID,
        // and its receive time is stamped now.
        request->ReceiveTime = FileTimeNow();
        rebuilt = true;
    }

    // Session 0 marks a console test: TPProcmonConf traces it, and nothing is sent or metered.
    if (request->SessionID == 0) {
        TPProcmonConf(*conf, request->ClientInvokeID);
    } else {
        // A rebuilt record was never sent from here: it has no response time.
        if (!rebuilt) {
            const uint64_t now = FileTimeNow();
            // Elapsed FILETIME units become milliseconds: 25,000,000 units after SendTime give
            // 2500 ms. A clock at or before SendTime gives 0, and anything above INT32_MAX ms is
            // clamped.
            const uint64_t ms = now > request->SendTime ? (now - request->SendTime) / kFileTimePerMs : 0;
            GetAppServerPort().UpdateMeter(meter::ControlResponse,
                                           static_cast<int32_t>(std::min<uint64_t>(ms, INT32_MAX)));
        }
        ClientCB* client = ClientCB::Find(request->SessionID);
        if (client == nullptr) {
            EMSTraceMessage("*** ProcessCSTAConfirmation: Client session %d not found ***",
                            static_cast<int>(request->SessionID));
        } else if (client->GetState() != ClientCB::OPEN && client->GetState() != ClientCB::AGENT_LOGIN_WAIT) {
            EMSTraceMessage("*** ProcessCSTAConfirmation: Cannot send message to client session %d in state %s(%d) ***",
                            static_cast<int>(request->SessionID), ClientCB::StateName(client->GetState()),
                            static_cast<int>(client->GetState()));
        } else if (route->state == CSTAConfState::Built) {
            route->run(*this, client, *conf, request);
        } else {
            // A NoHandler row answers with failure 0 and peripheral error 0; a Failure row takes
            // both values from the confirmation.
            uint32_t failure = 0, peripheralError = 0;
            if (route->state == CSTAConfState::Failure) {
                failure = conf->GetError();
                // Only the private data OPC sent: a failure without any has no peripheral code.
                if (PrivateDataLength(conf->OPCBlock()) >= cstaconfpd::kUniversalFailureSize)
                    peripheralError = conf->PrivateDataWord(cstaconfpd::kPeripheralErrorCode);
            }
            (void)SendControlFailure(request->SessionID, request->ClientInvokeID, failure,
                                     peripheralError, request->WEXACILClientID.c_str());
        }
    }
    // Every path that found or rebuilt a request reaches this line, so each request is released
    // here once.
    OPCReq::Release(request);
}
