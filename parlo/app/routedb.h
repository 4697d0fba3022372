#pragma once
// The two routing databases: RouteDeviceDB, a RouteDeviceInfo per route point some client
// registered for (its registered clients and the registrations held while a request to OPC
// is outstanding), and RouteDialogDB, a RouteDialogInfo per route request in progress (the
// clients offered it). Each is one process-wide object (RouteDevices(), RouteDialogs()) of 255
// buckets and a list in creation order, with its own lock.
//
// Lock rule: every change of a database, its elements and their client sets happens on the
// application thread with that database's lock held; the console reads under the same lock.
// A thread never holds both locks, and holds neither while it takes the server lock. The
// element pointers a look-up returns stay valid while the lock is held (and, on the
// application thread, until it deletes the element).
#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ctimsg/basemsg.h"
#include "parlo/app/routeclients.h"

class CTILockObject;
class MonitorOutput;

template <typename Element>
class RouteHashTable;

// What an element of a RouteHashTable carries for it: its bucket and its place in creation order.
template <typename Element>
class RouteHashEntry {
public:
    // The bucket, -1 while the element is in none.
    int32_t GetHashIndex() const { return m_HashIndex; }

private:
    friend class RouteHashTable<Element>;
    int32_t m_HashIndex = -1;
    typename std::list<std::unique_ptr<Element>>::iterator m_InDB;
};

// 255 buckets of elements, the elements in creation order (owned), and the lock. With the
// lock_route trace keyword each Lock and Unlock is traced naming the thread.
template <typename Element>
class RouteHashTable {
public:
    static constexpr int kBuckets = 255;

    // `className` prefixes the lock traces ("<className>::Lock"); `lockName` names the lock.
    // A failed allocation of the lock ends the process.
    RouteHashTable(const char* className, const char* lockName);
    ~RouteHashTable();
    RouteHashTable(const RouteHashTable&) = delete;
    RouteHashTable& operator=(const RouteHashTable&) = delete;

    // Takes the lock, waiting without a time-out (the calling thread must not hold it).
    void Lock();
    void Unlock();
    // The lock for one scope; Release lets it go early.
    class Guard {
    public:
        explicit Guard(RouteHashTable& table) : table_(&table) { table_->Lock(); }
        ~Guard() { Release(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        void Release() {
            if (table_ != nullptr) table_->Unlock();
            table_ = nullptr;
        }

    private:
        RouteHashTable* table_;
    };

    // The lock held: the number of elements, the first in creation order and the one after
    // `element` (null at the end).
    int Count() const { return static_cast<int>(all_.size()); }
    Element* First() const { return all_.empty() ? nullptr : all_.front().get(); }
    Element* Next(const Element* element) const;
    // Deletes every element (each traces as it goes). The lock held.
    void Clear();

protected:
    // Appends to the bucket and to the creation order; the table owns it. Returns it.
    Element* Insert(std::unique_ptr<Element> element, int bucket);
    // Takes the element out of its bucket and the order and deletes it.
    void Erase(Element* element);
    const std::vector<Element*>& Bucket(int bucket) const { return buckets_[static_cast<size_t>(bucket)]; }

private:
    void TraceLock(const char* operation, const char* what) const;

    std::string lockCaller_, unlockCaller_;
    CTILockObject* lock_;  // owned
    std::array<std::vector<Element*>, kBuckets> buckets_;
    std::list<std::unique_ptr<Element>> all_;
};

// The bucket of a signed sum: the absolute value of its remainder by 255, the remainder
// truncating toward zero (-300 gives 45).
int RouteBucketOfSum(int32_t sum);

// A registration held on a route point while its request to OPC is outstanding.
struct HeldRouteRegistration {
    int32_t sessionID = 0;
    BaseMSGPtr msg;         // the client's ROUTE_REGISTER_EVENT
    uint64_t received = 0;  // FILETIME
};

class RouteDeviceDB;

// One route point: a PeripheralID's dialed number.
class RouteDeviceInfo : public RouteHashEntry<RouteDeviceInfo> {
public:
    static constexpr int32_t kNoShareKey = -1;

    RouteDeviceInfo(RouteDeviceDB& db, int32_t peripheralID, const std::string& dialedNumber, int32_t shareKeyFlag,
                    int32_t clientShareKey);
    ~RouteDeviceInfo();
    RouteDeviceInfo(const RouteDeviceInfo&) = delete;
    RouteDeviceInfo& operator=(const RouteDeviceInfo&) = delete;

    int32_t GetPeripheralID() const { return m_PeripheralID; }
    const std::string& GetDialedNumber() const { return m_DialedNumber; }
    int32_t GetShareKeyFlag() const { return m_ShareKeyFlag; }
    int32_t GetClientShareKey() const { return m_ClientShareKey; }
    RegisteredRouteClientSet& Clients() { return m_Clients; }
    const RegisteredRouteClientSet& Clients() const { return m_Clients; }

    // A registration of the session with the cause GetRegisterCause gives (stored on the
    // session's present registration too): RegisteredRouteClientSet::add's result.
    int AddClient(int32_t sessionID, int32_t clientInvokeID, int32_t shareKeyFlag, int32_t clientShareKey);
    // With a share key in the request: 0 when it is the point's, else 7. Without: 1 when
    // another session's registration is ENABLED (the session having none) or the point was
    // made with a share key; else 0.
    int32_t GetRegisterCause(int32_t shareKeyFlag, int32_t clientShareKey, int32_t sessionID);
    // The session's registration DISABLED with cause 0 and that ClientInvokeID; false when it
    // has none.
    bool DisableClient(int32_t sessionID, int32_t clientInvokeID);

    // The request-outstanding flag: Set answers 0 when it was set already, Clear 0 when it
    // was not set.
    int SetRequestOutstanding();
    int ClearRequestOutstanding();
    bool IsRequestOutstanding() const { return m_RequestOutstanding != 0; }
    // Held registrations, first in first out; the point owns them until taken. A null
    // message is not held.
    void QueueMessage(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    std::optional<HeldRouteRegistration> DequeueMessage();
    size_t HeldCount() const { return m_Held.size(); }

    // The client set's operations, as the route handlers use them.
    int32_t getCauseCodeFor(int32_t sessionID) { return m_Clients.getCauseCodeFor(sessionID); }
    int setCause(int32_t cause, int32_t sessionID) { return m_Clients.setCause(cause, sessionID); }
    int setState(int32_t state, int32_t sessionID) { return m_Clients.setState(state, sessionID); }
    int setOPCInvokeID(int32_t invokeID, int32_t sessionID) { return m_Clients.setOPCInvokeID(invokeID, sessionID); }
    int resetClientInvokeID(int32_t sessionID) { return m_Clients.resetClientInvokeID(sessionID); }
    bool HasClients() const { return m_Clients.count() != 0; }
    bool AllDisabled() const { return m_Clients.allDisabled(); }
    bool HasEnabled() const { return m_Clients.hasEnabled(); }
    std::vector<int32_t> GetEnabledSessionIDs() const { return m_Clients.getEnabledSessionIDs(); }

    // The next point in creation order, or null. The lock held.
    RouteDeviceInfo* GetNextInDB() const;
    // The console's list: the header, and one entry per point ("%-12d %-20s\n%s\n" with the
    // client list, cut at 1023 characters).
    static std::string ListHeader();
    std::string ListLine() const;
    // The point's dump (cut at 1023 characters) to `out`; nothing when `out` is null.
    void Dump(MonitorOutput* out, bool trace) const;

private:
    RouteDeviceDB& m_DB;
    int32_t m_PeripheralID;
    std::string m_DialedNumber;
    int32_t m_ShareKeyFlag;
    int32_t m_ClientShareKey;
    RegisteredRouteClientSet m_Clients;
    int32_t m_RequestOutstanding = 0;
    std::deque<HeldRouteRegistration> m_Held;
};

class RouteDeviceDB : public RouteHashTable<RouteDeviceInfo> {
public:
    RouteDeviceDB();

    // Every call below is made with the lock held; the points stay the database's.
    // The point with both equal (the dialed number compared exactly), or null.
    RouteDeviceInfo* Find(int32_t peripheralID, const std::string& dialedNumber) const;
    // The point found, else a new one with these values (a found point keeps its share key).
    RouteDeviceInfo* FindOrCreate(int32_t peripheralID, const std::string& dialedNumber, int32_t shareKeyFlag,
                                  int32_t clientShareKey);
    RouteDeviceInfo* Create(int32_t peripheralID, const std::string& dialedNumber, int32_t shareKeyFlag,
                            int32_t clientShareKey);
    // The first point, in creation order, with a registration of that OPCInvokeID, or null.
    RouteDeviceInfo* FindByOPCInvokeID(int32_t invokeID) const;
    // Deletes the point with its registrations and held messages.
    void Delete(RouteDeviceInfo* device) { Erase(device); }

    // PeripheralID plus every character as a signed 8-bit value, summed in 32 bits (wrapping),
    // into RouteBucketOfSum.
    static int BucketOf(int32_t peripheralID, const std::string& dialedNumber);
};

class RouteDialogDB;

// One routing dialog: a route request from OPC and the clients offered it.
class RouteDialogInfo : public RouteHashEntry<RouteDialogInfo> {
public:
    RouteDialogInfo(RouteDialogDB& db, int32_t routingCrossRefID);
    ~RouteDialogInfo();
    RouteDialogInfo(const RouteDialogInfo&) = delete;
    RouteDialogInfo& operator=(const RouteDialogInfo&) = delete;

    int32_t GetRoutingCrossRefID() const { return m_RoutingCrossRefID; }
    int64_t GetCreationTime() const { return m_CreationTime; }  // seconds since 1970
    RouteDialogClientSet& Clients() { return m_Clients; }
    const RouteDialogClientSet& Clients() const { return m_Clients; }

    // Each session offered (a session in the dialog already is not added twice).
    void AddClients(const std::vector<int32_t>& sessionIDs);
    bool HasClient(int32_t sessionID) { return m_Clients.find(sessionID) != nullptr; }
    bool HasClients() const { return m_Clients.count() != 0; }
    bool IsSelected() const { return m_Clients.isSelected(); }
    bool Select(int32_t sessionID) { return m_Clients.select(sessionID); }
    int SetClientState(int32_t sessionID, int32_t state) { return m_Clients.setState(sessionID, state); }
    void EndClient(int32_t sessionID) const { m_Clients.endClient(sessionID, m_RoutingCrossRefID); }
    void EndAll() const { m_Clients.endAll(m_RoutingCrossRefID); }
    void RemoveClient(int32_t sessionID) { m_Clients.removeClient(sessionID); }
    void SendToClients(BaseMSG& msg) const { m_Clients.sendToAll(msg); }
    std::vector<int32_t> getSessionIDs() const { return m_Clients.getSessionIDs(); }
    // The route end to OPC for this dialog (SendACMIRouteEnd).
    void SendRouteEnd(int16_t status) const;

private:
    RouteDialogDB& m_DB;
    int32_t m_RoutingCrossRefID;
    int64_t m_CreationTime;
    RouteDialogClientSet m_Clients;
};

class RouteDialogDB : public RouteHashTable<RouteDialogInfo> {
public:
    RouteDialogDB();

    // Every call below is made with the lock held; the dialogs stay the database's.
    RouteDialogInfo* Find(int32_t routingCrossRefID) const;
    // A new dialog; one with the same RoutingCrossRefID is deleted first (traced), its
    // clients and OPC told nothing.
    RouteDialogInfo* CreateAndOverwrite(int32_t routingCrossRefID);
    void Delete(RouteDialogInfo* dialog) { Erase(dialog); }
    // The console's listing as one text to `out` (nothing when `out` is null): the header,
    // each dialog's RoutingCrossRefID and SessionIDs, then the count or "No Routing Dialogs".
    void List(MonitorOutput* out, bool trace) const;

    static int BucketOf(int32_t routingCrossRefID) { return RouteBucketOfSum(routingCrossRefID); }
};

// The process's two databases, made on first use and never destroyed.
RouteDeviceDB& RouteDevices();
RouteDialogDB& RouteDialogs();

// ACMI_ROUTE_END_EVENT to OPC: a new InvokeID, the RoutingCrossRefID and the status.
void SendACMIRouteEnd(int32_t routingCrossRefID, int16_t status);
