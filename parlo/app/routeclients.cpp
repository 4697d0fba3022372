// The registered clients of a route point and the clients of a routing dialog.
#include "parlo/app/routeclients.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/valuenames.h"
#include "nuvlib/ems.h"
#include "opcmsg/acmimsg.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appport.h"
#include "parlo/app/clientcb.h"
#include "parlo/common/svrtrace.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/opclink/opcwriters.h"
#include "parlo/session/session.h"

namespace {

constexpr size_t kLineBuffer = 512;

// A new element; an allocation failure ends the process, naming `source`.
template <typename T>
std::unique_ptr<T> NewOrFail(const char* source) {
    T* made = new (std::nothrow) T;
    if (made == nullptr)
        EMSFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n", static_cast<int>(sizeof(T)),
                       source, __LINE__);
    return std::unique_ptr<T>(made);
}

// One line into a 512-byte buffer: longer lines are cut, never written past it.
template <typename... Args>
std::string Line(const char* format, Args... args) {
    char text[kLineBuffer];
    // snprintf cuts at 511 characters plus the NUL. An encoding error gives empty text instead of
    // an unset buffer.
    const int n = std::snprintf(text, sizeof text, format, args...);
    return n < 0 ? std::string() : std::string(text);
}

}  // namespace

const char* RouteRegistrationStateText(int32_t state) {
    switch (state) {
        case RegisteredRouteClientSet::UNKNOWN: return "UNKNOWN";
        case RegisteredRouteClientSet::INITIALIZED: return "INITIALIZED";
        case RegisteredRouteClientSet::ENABLED: return "ENABLED";
        case RegisteredRouteClientSet::DISABLED: return "DISABLED";
        default: return "** INVALID STATE **";
    }
}

// ---------------------------------------------------------------- RegisteredRouteClientSet

RegisteredRouteClient* RegisteredRouteClientSet::find(int32_t sessionID) {
    // A linear scan returning the first match; insert keeps session IDs unique, so there is at
    // most one.
    for (auto& c : m_Clients)
        if (c->SessionID == sessionID) return c.get();
    return nullptr;
}

// A new entry holds -1 until setOPCInvokeID gives it a real ID, so looking up -1 matches the first
// such entry.
RegisteredRouteClient* RegisteredRouteClientSet::findByOPCInvokeID(int32_t invokeID) {
    for (auto& c : m_Clients)
        if (c->OPCInvokeID == invokeID) return c.get();
    return nullptr;
}

int RegisteredRouteClientSet::insert(std::unique_ptr<RegisteredRouteClient> client) {
    // A duplicate is refused with 0, and the passed entry is destroyed when its unique_ptr goes
    // out of scope.
    if (find(client->SessionID) != nullptr) return 0;
    m_Clients.push_back(std::move(client));
    return 1;
}

int RegisteredRouteClientSet::add(int32_t sessionID, int32_t clientInvokeID, int32_t cause) {
    // Taken before any removal, so the old entry of this same session still counts as ENABLED
    // here.
    const bool enabledBefore = hasEnabled();
    // Only an old entry that is not ENABLED is replaced. An ENABLED one stays, so insert fails,
    // add returns 0, and the new entry is destroyed.
    if (const RegisteredRouteClient* old = find(sessionID); old != nullptr && old->State != ENABLED)
        (void)remove(sessionID);
    std::unique_ptr<RegisteredRouteClient> made = NewOrFail<RegisteredRouteClient>("RegisteredRouteClient");
    made->SessionID = sessionID;
    made->ClientInvokeID = clientInvokeID;
    made->OPCInvokeID = -1;
    made->State = INITIALIZED;
    made->Cause = cause;
    RegisteredRouteClient* client = made.get();
    if (insert(std::move(made)) == 0) return 0;
    // The route point is registered at OPC already: no request of its own.
    if (enabledBefore) client->State = cause == kAccepted ? ENABLED : DISABLED;
    return 1;
}

int RegisteredRouteClientSet::remove(int32_t sessionID) {
    const auto at = std::find_if(m_Clients.begin(), m_Clients.end(),
                                 [&](const auto& c) { return c->SessionID == sessionID; });
    if (at == m_Clients.end()) return 0;
    m_Clients.erase(at);
    return 1;
}

int RegisteredRouteClientSet::disable(int32_t sessionID) {
    RegisteredRouteClient* c = find(sessionID);
    if (c == nullptr) return 0;
    c->State = DISABLED;
    return 1;
}

// Also true for an empty set.
bool RegisteredRouteClientSet::allDisabled() const {
    return std::all_of(m_Clients.begin(), m_Clients.end(), [](const auto& c) { return c->State == DISABLED; });
}

bool RegisteredRouteClientSet::hasEnabled() const {
    return std::any_of(m_Clients.begin(), m_Clients.end(), [](const auto& c) { return c->State == ENABLED; });
}

// An ENABLED entry whose cause is not kAccepted is left out.
std::vector<int32_t> RegisteredRouteClientSet::getEnabledSessionIDs() const {
    std::vector<int32_t> ids;
    for (const auto& c : m_Clients)
        if (c->State == ENABLED && c->Cause == kAccepted) ids.push_back(c->SessionID);
    return ids;
}

RegisteredRouteClient* RegisteredRouteClientSet::findOrTrace(int32_t sessionID, const char* operation) {
    RegisteredRouteClient* c = find(sessionID);
    if (c == nullptr)
        EMSTraceMessage("RegisteredRouteClientSet::%s - no registration with sessionID = %d", operation,
                        static_cast<int>(sessionID));
    return c;
}

int32_t RegisteredRouteClientSet::getCauseCodeFor(int32_t sessionID) {
    if (const RegisteredRouteClient* c = find(sessionID)) return c->Cause;
    EMSTraceMessage("RegisteredRouteClientSet::getCauseCodeFor - sessionID %d not found", static_cast<int>(sessionID));
    // kInvalidDeviceID comes back in place of a cause, so callers cannot tell an unknown session
    // from a stored cause of that value.
    return kInvalidDeviceID;
}

int RegisteredRouteClientSet::setCause(int32_t cause, int32_t sessionID) {
    RegisteredRouteClient* c = findOrTrace(sessionID, "setCause");
    if (c == nullptr) return 0;
    c->Cause = cause;
    return 1;
}

int RegisteredRouteClientSet::setClientInvokeID(int32_t invokeID, int32_t sessionID) {
    RegisteredRouteClient* c = findOrTrace(sessionID, "setClientInvokeID");
    if (c == nullptr) return 0;
    c->ClientInvokeID = invokeID;
    return 1;
}

int RegisteredRouteClientSet::setOPCInvokeID(int32_t invokeID, int32_t sessionID) {
    RegisteredRouteClient* c = findOrTrace(sessionID, "setOPCInvokeID");
    if (c == nullptr) return 0;
    c->OPCInvokeID = invokeID;
    return 1;
}

int RegisteredRouteClientSet::setState(int32_t state, int32_t sessionID) {
    RegisteredRouteClient* c = findOrTrace(sessionID, "setState");
    if (c == nullptr) return 0;
    c->State = state;
    return 1;
}

int RegisteredRouteClientSet::resetClientInvokeID(int32_t sessionID) {
    RegisteredRouteClient* c = findOrTrace(sessionID, "resetClientInvokeID");
    if (c == nullptr) return 0;
    // Sets OPCInvokeID back to -1, the value add gives a new entry; ClientInvokeID is untouched.
    c->OPCInvokeID = -1;
    return 1;
}

int RegisteredRouteClientSet::clientCleanup(int32_t sessionID, int32_t peripheralID,
                                            const std::string& dialedNumber) {
    const RegisteredRouteClient* c = find(sessionID);
    // Read before the removal, because the entry is gone afterwards. The value is -1 when the
    // session had no entry.
    const int32_t clientInvokeID = c != nullptr ? c->ClientInvokeID : -1;
    const int removed = remove(sessionID);
    // Returns 0 when the session was not registered. While other clients remain, nothing is sent
    // to OPC.
    if (removed == 0 || !m_Clients.empty()) return removed;
    // The session was the route point's last client: OPC stops routing to it.
    const uint32_t opcInvokeID = GetAppServerPort().GetUniqueID();
    // A -1 client invoke ID goes out as 0xFFFFFFFF, in both the record and the request below.
    OPCReq* record = OPCReq::Allocate(sessionID, static_cast<uint32_t>(clientInvokeID), opcInvokeID);
    record->ReceiveTime = record->SendTime = FileTimeNow();
    record->OtherCallID = 0;  // a deregistration
    if (SVRTraceON(RouteTable))
        EMSTraceMessage("RegisteredRouteClientSet::clientCleanup - Sending Deregister for pid=%d dn=%s on behalf of "
                        "client %d",
                        static_cast<int>(peripheralID), dialedNumber.c_str(), static_cast<int>(sessionID));
    ACMIRouteRegisterReqMsg request;
    request.SetInvokeID(opcInvokeID);
    request.SetClientInvokeID(static_cast<uint32_t>(clientInvokeID));
    request.SetPeripheralID(static_cast<uint32_t>(peripheralID));
    // Action 0 with the dialed number as the route point is the deregistration that OtherCallID 0
    // marks on the record.
    request.SetAction(0);
    request.SetRoutePoint(dialedNumber);
    (void)SendOPCACMIMsg(request);
    return removed;
}

std::string RegisteredRouteClientSet::dumpText() const {
    std::string text;
    for (const auto& c : m_Clients)
        text += Line("\tClient:\n\t\tState     = %s(%d)\n\t\tSessionID = %d\n\t\tInvokeID  = %d\n\t\tCause     = (%d) - %s\n",
                     RouteRegistrationStateText(c->State), static_cast<int>(c->State), static_cast<int>(c->SessionID),
                     static_cast<int>(c->ClientInvokeID), static_cast<int>(c->Cause),
                     RouteRegistrationCauseName(c->Cause));
    return text;
}

std::string RegisteredRouteClientSet::listText() const {
    std::string text;
    for (const auto& c : m_Clients)
        text += Line("             %-15s %-11d %-9d %1d - %s\n", RouteRegistrationStateText(c->State),
                     static_cast<int>(c->SessionID), static_cast<int>(c->ClientInvokeID), static_cast<int>(c->Cause),
                     RouteRegistrationCauseName(c->Cause));
    return text;
}

// ---------------------------------------------------------------- RouteDialogClientSet

uint32_t RouteDialogClientInfo::EndStatusFor(int32_t state) {
    switch (state) {
        // A state the switch does not name, including one set through setState, ends with
        // ROUTE_END_ERROR.
        case Offered: return ROUTE_END_TIMEOUT;
        case Selected: return ROUTE_END_NORMAL;
        case Superseded: return ROUTE_END_OTHER_ROUTE_TAKEN;
        default: return ROUTE_END_ERROR;
    }
}

void RouteDialogClientInfo::end(int32_t routingCrossRefID) const {
    RouteEndEventMSG msg;
    msg.SetUINT(elementid::RoutingCrossRefID, static_cast<uint32_t>(routingCrossRefID));
    msg.SetUINT(elementid::RouteEndStatus, EndStatusFor(state));
    // Nothing is sent when validation fails.
    if (ValidateMessage("RouteDialogClientInfo::end", msg)) (void)SessionProtocol::WriteMSG(SessionID, msg);
}

bool RouteDialogClientSet::addClient(int32_t sessionID) {
    // A duplicate leaves the existing entry and its state untouched.
    if (find(sessionID) != nullptr) return false;
    std::unique_ptr<RouteDialogClientInfo> entry = NewOrFail<RouteDialogClientInfo>("RouteDialogClient");
    entry->SessionID = sessionID;
    entry->state = RouteDialogClientInfo::Offered;
    m_Clients.push_back(std::move(entry));
    return true;
}

RouteDialogClientInfo* RouteDialogClientSet::find(int32_t sessionID) {
    for (auto& c : m_Clients)
        if (c->SessionID == sessionID) return c.get();
    return nullptr;
}

void RouteDialogClientSet::removeClient(int32_t sessionID) {
    const auto at = std::find_if(m_Clients.begin(), m_Clients.end(),
                                 [&](const auto& c) { return c->SessionID == sessionID; });
    // An unknown session is ignored without a trace.
    if (at != m_Clients.end()) m_Clients.erase(at);
}

int RouteDialogClientSet::setState(int32_t sessionID, int32_t state) {
    RouteDialogClientInfo* c = find(sessionID);
    if (c == nullptr) return 0;
    c->state = state;
    return 1;
}

bool RouteDialogClientSet::select(int32_t sessionID) {
    RouteDialogClientInfo* chosen = find(sessionID);
    if (chosen == nullptr) return false;
    chosen->state = RouteDialogClientInfo::Selected;
    // Only entries still Offered become Superseded. An entry already Selected by an earlier call
    // keeps that state.
    for (auto& c : m_Clients)
        if (c.get() != chosen && c->state == RouteDialogClientInfo::Offered) c->state = RouteDialogClientInfo::Superseded;
    return true;
}

bool RouteDialogClientSet::isSelected() const {
    return std::any_of(m_Clients.begin(), m_Clients.end(),
                       [](const auto& c) { return c->state == RouteDialogClientInfo::Selected; });
}

std::vector<int32_t> RouteDialogClientSet::getSessionIDs() const {
    std::vector<int32_t> ids;
    ids.reserve(m_Clients.size());
    for (const auto& c : m_Clients) ids.push_back(c->SessionID);
    return ids;
}

void RouteDialogClientSet::sendToAll(BaseMSG& msg) const {
    // The same message object goes to every session, and write results are ignored.
    for (const auto& c : m_Clients) (void)SessionProtocol::WriteMSG(c->SessionID, msg);
}

void RouteDialogClientSet::endAll(int32_t routingCrossRefID) const {
    // Each client goes through endClient, so one whose session is gone is only traced and the rest
    // still get their end event.
    for (const auto& c : m_Clients) endClient(c->SessionID, routingCrossRefID);
}

void RouteDialogClientSet::endClient(int32_t sessionID, int32_t routingCrossRefID) const {
    const auto at = std::find_if(m_Clients.begin(), m_Clients.end(),
                                 [&](const auto& c) { return c->SessionID == sessionID; });
    // Application thread, as every handler's look-up: no server lock under the dialog lock.
    if (at == m_Clients.end() || ClientCB::Find(sessionID) == nullptr) {
        EMSTraceMessage("RouteDialogClientSet::endClient - sessionID %d not found", static_cast<int>(sessionID));
        return;
    }
    (*at)->end(routingCrossRefID);
}
