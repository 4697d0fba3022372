#pragma once
// The client lists of routing: RegisteredRouteClientSet, the sessions registered on one route
// point with the state of their registration at OPC, and RouteDialogClientSet, the sessions
// offered one route request and which of them selected first.
//
// Neither has a lock of its own: each belongs to a route device or a routing dialog
// (routedb.h) and is used under that database's lock, changed only on the application thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BaseMSG;

// One session's registration on a route point.
struct RegisteredRouteClient {
    int32_t SessionID = 0;
    int32_t ClientInvokeID = 0;  // of the session's last ROUTE_REGISTER_EVENT
    int32_t OPCInvokeID = -1;    // the request outstanding at OPC for it, -1 when none
    int32_t State = 0;           // RegisteredRouteClientSet::State
    int32_t Cause = 0;           // the route register cause told to the client
};

// "UNKNOWN", "INITIALIZED", "ENABLED", "DISABLED", else "** INVALID STATE **".
const char* RouteRegistrationStateText(int32_t state);

class RegisteredRouteClientSet {
public:
    enum State : int32_t { UNKNOWN = 0, INITIALIZED = 1, ENABLED = 2, DISABLED = 3 };
    // The causes this server sets itself (OPC may report others).
    static constexpr int32_t kAccepted = 0, kDedicatedToOther = 1, kInvalidDeviceID = 3, kShareKeyMismatch = 7;

    RegisteredRouteClientSet() = default;
    RegisteredRouteClientSet(const RegisteredRouteClientSet&) = delete;
    RegisteredRouteClientSet& operator=(const RegisteredRouteClientSet&) = delete;

    // The session's registration, or the one whose OPCInvokeID is `invokeID`; null when none.
    // The set keeps it.
    RegisteredRouteClient* find(int32_t sessionID);
    RegisteredRouteClient* findByOPCInvokeID(int32_t invokeID);
    // Appends; 0 (the registration deleted) when the session has one already, else 1.
    int insert(std::unique_ptr<RegisteredRouteClient> client);
    // A new registration (INITIALIZED, OPCInvokeID -1, `cause`) in place of a session's one
    // that is not ENABLED. With another registration ENABLED it is ENABLED at once for cause 0,
    // DISABLED otherwise. 0 when the session is ENABLED already (its registration unchanged).
    int add(int32_t sessionID, int32_t clientInvokeID, int32_t cause);
    // Deletes the session's registration; 1, or 0 when it has none.
    int remove(int32_t sessionID);
    // Sets the session's registration DISABLED; 1, or 0 when it has none.
    int disable(int32_t sessionID);
    // True for an empty set or when every registration is DISABLED.
    bool allDisabled() const;
    bool hasEnabled() const;
    int count() const { return static_cast<int>(m_Clients.size()); }
    // The SessionIDs of the registrations ENABLED with cause 0, in list order.
    std::vector<int32_t> getEnabledSessionIDs() const;
    // The session's Cause; 3 (traced) when it has no registration.
    int32_t getCauseCodeFor(int32_t sessionID);
    // Each sets one field of the session's registration: 1, or 0 (traced) when it has none.
    int setCause(int32_t cause, int32_t sessionID);
    int setClientInvokeID(int32_t invokeID, int32_t sessionID);
    int setOPCInvokeID(int32_t invokeID, int32_t sessionID);
    int setState(int32_t state, int32_t sessionID);
    // OPCInvokeID back to -1: 1, or 0 (traced) when the session has no registration.
    int resetClientInvokeID(int32_t sessionID);
    // Removes the session's registration; when that was the last one, the route point is
    // deregistered at OPC (Action 0, a new OPC invoke ID with its outstanding record).
    // Returns the removal's result.
    int clientCleanup(int32_t sessionID, int32_t peripheralID, const std::string& dialedNumber);
    // The console's texts: per registration one block (dump) or line (list), each cut at 511
    // characters.
    std::string dumpText() const;
    std::string listText() const;

private:
    // find, tracing "RegisteredRouteClientSet::<operation> - no registration ..." when none.
    RegisteredRouteClient* findOrTrace(int32_t sessionID, const char* operation);

    std::vector<std::unique_ptr<RegisteredRouteClient>> m_Clients;
};

// One session of a routing dialog.
struct RouteDialogClientInfo {
    enum State : int32_t { Offered = 0, Selected = 1, Superseded = 2 };
    int32_t SessionID = 0;
    int32_t state = Offered;

    // ROUTE_END_EVENT to the session, RouteEndStatus by the state: offered 1, selected 0,
    // superseded 3, else 2. Validated first; takes the session layer's locks.
    void end(int32_t routingCrossRefID) const;
    // That status.
    static uint32_t EndStatusFor(int32_t state);
};

class RouteDialogClientSet {
public:
    RouteDialogClientSet() = default;
    RouteDialogClientSet(const RouteDialogClientSet&) = delete;
    RouteDialogClientSet& operator=(const RouteDialogClientSet&) = delete;

    // A new offered entry; false when the session is in the set already.
    bool addClient(int32_t sessionID);
    RouteDialogClientInfo* find(int32_t sessionID);
    void removeClient(int32_t sessionID);
    // 1, or 0 when the session is not in the set.
    int setState(int32_t sessionID, int32_t state);
    // The session's entry becomes selected and every other offered one superseded; false
    // (nothing changed) when the session is not in the set.
    bool select(int32_t sessionID);
    bool isSelected() const;
    int count() const { return static_cast<int>(m_Clients.size()); }
    // Every SessionID, in the order they were offered.
    std::vector<int32_t> getSessionIDs() const;
    // `msg` to every entry's session.
    void sendToAll(BaseMSG& msg) const;
    // endClient for every entry.
    void endAll(int32_t routingCrossRefID) const;
    // The entry's end when the session is in the set and still has its record; otherwise the
    // trace "... sessionID %d not found" and nothing sent.
    void endClient(int32_t sessionID, int32_t routingCrossRefID) const;

private:
    std::vector<std::unique_ptr<RouteDialogClientInfo>> m_Clients;
};
