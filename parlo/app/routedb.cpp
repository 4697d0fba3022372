// The route device and route dialog databases, their elements and their console texts.
#include "parlo/app/routedb.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>

#include "nuvlib/ems.h"
#include "opcmsg/acmimsg.h"
#include "parlo/app/appport.h"
#include "parlo/app/monitoroutput.h"
#include "parlo/common/ctilock.h"
#include "parlo/common/svrtrace.h"
#include "parlo/opclink/opcwriters.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

// Names the source in the allocation-failure messages below, where it fills the "File: %s" field.
constexpr const char* kSource = "CTIRoute";
// Turns plat::RealtimeNs() into the whole seconds stored as a dialog's creation time.
constexpr int64_t kNsPerSecond = 1000000000;

// A text formatted into a 1024-byte buffer: longer texts are cut, never written past it.
template <typename... Args>
std::string Text1024(const char* format, Args... args) {
    char text[1024];
    // snprintf returns the full length the text would need, so a text of 1500 characters gives n =
    // 1500 but keeps only its first 1023 characters and the terminator; a negative n (an encoding
    // error) gives an empty string instead.
    const int n = std::snprintf(text, sizeof text, format, args...);
    return n < 0 ? std::string() : std::string(text);
}

}  // namespace

int RouteBucketOfSum(int32_t sum) {
    // C++ division truncates toward zero: the remainder has the sign of the sum.
    const int32_t remainder = sum % RouteHashTable<RouteDeviceInfo>::kBuckets;
    // The remainder always lies between -254 and 254, so negating it cannot overflow; even
    // INT32_MIN leaves -128 and lands in bucket 128.
    return remainder < 0 ? -remainder : remainder;
}

// ---------------------------------------------------------------- RouteHashTable

template <typename Element>
RouteHashTable<Element>::RouteHashTable(const char* className, const char* lockName)
    : lockCaller_(std::string(className) + "::Lock"), unlockCaller_(std::string(className) + "::Unlock") {
    // Allocated without exceptions, so a failure shows up as null and is reported through
    // EMSFailMessage.
    lock_ = new (std::nothrow) CTILockObject(1, nullptr, lockName, UINT32_MAX, 0, 0);
    if (lock_ == nullptr)
        EMSFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                       static_cast<int>(sizeof(CTILockObject)), kSource, __LINE__);
}

template <typename Element>
RouteHashTable<Element>::~RouteHashTable() {
    // Only the lock goes with the table (the process's tables are never destroyed).
    delete lock_;
}

template <typename Element>
void RouteHashTable<Element>::TraceLock(const char* operation, const char* what) const {
    // When EMS already prefixes every trace with the thread ID, the ID is not printed a second
    // time.
    if (EMSIsThreadIdPrefixOn())
        EMSTraceMessage("%s - %s", operation, what);
    else
        EMSTraceMessage("%s - thread %d %s", operation, static_cast<int>(plat::CurrentThreadId()), what);
}

template <typename Element>
void RouteHashTable<Element>::Lock() {
    // The trace switch is read once, so the traces before and after the wait come as a pair even
    // if the keyword changes while this thread waits.
    const bool traced = SVRTraceON(LockRoute);
    if (traced) TraceLock(lockCaller_.c_str(), "calling Lock()");
    (void)lock_->Lock(lockCaller_.c_str(), -1);
    if (traced) TraceLock(lockCaller_.c_str(), "call of Lock() complete");
}

template <typename Element>
void RouteHashTable<Element>::Unlock() {
    const bool traced = SVRTraceON(LockRoute);
    if (traced) TraceLock(unlockCaller_.c_str(), "calling Unlock()");
    (void)lock_->Unlock(unlockCaller_.c_str());
    if (traced) TraceLock(unlockCaller_.c_str(), "call of Unlock() complete");
}

template <typename Element>
Element* RouteHashTable<Element>::Next(const Element* element) const {
    // m_InDB is the element's own iterator into all_; std::list iterators stay valid when other
    // elements come and go. The element must still be in the table.
    auto at = element->m_InDB;
    ++at;
    return at == all_.end() ? nullptr : at->get();
}

template <typename Element>
Element* RouteHashTable<Element>::Insert(std::unique_ptr<Element> element, int bucket) {
    // The raw pointer is taken before the move, because the unique_ptr is empty afterwards.
    Element* e = element.get();
    e->m_HashIndex = bucket;
    // Buckets hold non-owning pointers; all_ below owns the element. `bucket` must lie in 0..254,
    // as BucketOf gives.
    buckets_[static_cast<size_t>(bucket)].push_back(e);
    all_.push_back(std::move(element));
    // The element just appended is the last in the list, and its iterator stays valid until Erase
    // removes it.
    e->m_InDB = std::prev(all_.end());
    return e;
}

template <typename Element>
void RouteHashTable<Element>::Erase(Element* element) {
    // A null element, or one already out of the table (index -1), is ignored.
    if (element == nullptr || element->m_HashIndex < 0) return;
    std::vector<Element*>& bucket = buckets_[static_cast<size_t>(element->m_HashIndex)];
    // The element sits in the bucket its m_HashIndex names, so find reaches it there.
    bucket.erase(std::find(bucket.begin(), bucket.end(), element));
    element->m_HashIndex = -1;
    // Erasing the owning unique_ptr runs the element's destructor, which may trace; `element`
    // dangles after this.
    all_.erase(element->m_InDB);  // deletes it
}

// Each Erase removes the front from both the list and its bucket, so the loop shrinks the list to
// empty.
template <typename Element>
void RouteHashTable<Element>::Clear() {
    while (!all_.empty()) Erase(all_.front().get());
}

// Explicit instantiations: the members are defined only in this file, so both databases' types are
// built here for the rest of the program to link to.
template class RouteHashTable<RouteDeviceInfo>;
template class RouteHashTable<RouteDialogInfo>;

// ---------------------------------------------------------------- route points

RouteDeviceInfo::RouteDeviceInfo(RouteDeviceDB& db, int32_t peripheralID, const std::string& dialedNumber,
                                 int32_t shareKeyFlag, int32_t clientShareKey)
    : m_DB(db),
      m_PeripheralID(peripheralID),
      m_DialedNumber(dialedNumber),
      m_ShareKeyFlag(shareKeyFlag),
      m_ClientShareKey(clientShareKey) {
    if (SVRTraceON(RouteTable))
        EMSTraceMessage("RouteDeviceInfo::RouteDeviceInfo - Created object pid=%d, DN=%s", static_cast<int>(peripheralID),
                        dialedNumber.c_str());
}

RouteDeviceInfo::~RouteDeviceInfo() {
    if (SVRTraceON(RouteTable))
        EMSTraceMessage("RouteDeviceInfo::~RouteDeviceInfo - Destroyed object pid=%d, DN=%s",
                        static_cast<int>(m_PeripheralID), m_DialedNumber.c_str());
}

int32_t RouteDeviceInfo::GetRegisterCause(int32_t shareKeyFlag, int32_t clientShareKey, int32_t sessionID) {
    // With a share key in the request, only the key decides; other sessions' ENABLED registrations
    // are not consulted.
    if (shareKeyFlag != 0)
        return clientShareKey == m_ClientShareKey ? RegisteredRouteClientSet::kAccepted
                                                  : RegisteredRouteClientSet::kShareKeyMismatch;
    // A session that already has a registration is not refused because another one is ENABLED. A
    // point made with a share key refuses every keyless request.
    if ((m_Clients.hasEnabled() && m_Clients.find(sessionID) == nullptr) || m_ShareKeyFlag != 0)
        return RegisteredRouteClientSet::kDedicatedToOther;
    return RegisteredRouteClientSet::kAccepted;
}

int RouteDeviceInfo::AddClient(int32_t sessionID, int32_t clientInvokeID, int32_t shareKeyFlag,
                               int32_t clientShareKey) {
    const int32_t cause = GetRegisterCause(shareKeyFlag, clientShareKey, sessionID);
    // The cause is written first because add leaves an ENABLED registration untouched and returns
    // 0; this way even that registration gets the new cause.
    if (m_Clients.find(sessionID) != nullptr) (void)m_Clients.setCause(cause, sessionID);
    return m_Clients.add(sessionID, clientInvokeID, cause);
}

bool RouteDeviceInfo::DisableClient(int32_t sessionID, int32_t clientInvokeID) {
    // Without a registration nothing is changed, neither cause nor invoke ID.
    if (m_Clients.disable(sessionID) == 0) return false;
    (void)m_Clients.setCause(RegisteredRouteClientSet::kAccepted, sessionID);
    (void)m_Clients.setClientInvokeID(clientInvokeID, sessionID);
    return true;
}

int RouteDeviceInfo::SetRequestOutstanding() {
    // Set followed by Set gives 1 and then 0, so a caller can tell whether it was the one that
    // raised the flag.
    if (m_RequestOutstanding != 0) return 0;
    m_RequestOutstanding = 1;
    return 1;
}

int RouteDeviceInfo::ClearRequestOutstanding() {
    // Likewise Clear gives 1 only for the call that actually lowers the flag.
    if (m_RequestOutstanding == 0) return 0;
    m_RequestOutstanding = 0;
    return 1;
}

void RouteDeviceInfo::QueueMessage(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    // A null message is dropped and the queue is left as it was.
    if (!msg) return;
    m_Held.push_back(HeldRouteRegistration{sessionID, std::move(msg), received});
}

std::optional<HeldRouteRegistration> RouteDeviceInfo::DequeueMessage() {
    if (m_Held.empty()) return std::nullopt;
    // Moved out before pop_front, which destroys the front entry.
    HeldRouteRegistration first = std::move(m_Held.front());
    m_Held.pop_front();
    return first;
}

// Relies on this point still being in its database, because Next follows the point's stored list
// iterator.
RouteDeviceInfo* RouteDeviceInfo::GetNextInDB() const { return m_DB.Next(this); }

std::string RouteDeviceInfo::ListHeader() {
    // Two header lines, matching ListLine's two parts: the point's own line, then its clients'
    // lines.
    return "PeripheralID ------ DN ------\n             ---- State ---- SessionIDs  InvokeID  Cause\n";
}

std::string RouteDeviceInfo::ListLine() const {
    return Text1024("%-12d %-20s\n%s\n", static_cast<int>(m_PeripheralID), m_DialedNumber.c_str(),
                    m_Clients.listText().c_str());
}

void RouteDeviceInfo::Dump(MonitorOutput* out, bool trace) const {
    if (out == nullptr) return;
    // The hash index shown is the bucket BucketOf chose, or -1 once the point has been erased.
    out->Print(Text1024("\tPeripheralID           = %d\n\tDialed Number          = %s\n\tHash Index             = %d\n%s",
                        static_cast<int>(m_PeripheralID), m_DialedNumber.c_str(), static_cast<int>(GetHashIndex()),
                        m_Clients.dumpText().c_str()),
               trace);
}

RouteDeviceDB::RouteDeviceDB() : RouteHashTable("RouteDeviceDB", "Routing Device DB Lock") {}

// Example: PeripheralID 5000 with DN "12" sums 5000 + 49 + 50 = 5099, and 5099 % 255 gives bucket
// 254.
int RouteDeviceDB::BucketOf(int32_t peripheralID, const std::string& dialedNumber) {
    // Summed in unsigned 32 bits, where a wrap is defined, then read as the signed sum.
    uint32_t sum = static_cast<uint32_t>(peripheralID);
    // The signed char cast makes a byte above 127 count as negative, so 0xE9 adds -23 whatever the
    // platform's char signedness.
    for (const char c : dialedNumber) sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return RouteBucketOfSum(static_cast<int32_t>(sum));
}

RouteDeviceInfo* RouteDeviceDB::Find(int32_t peripheralID, const std::string& dialedNumber) const {
    // Only one bucket is searched; Create files a point under the same BucketOf, so equal keys
    // always meet there.
    for (RouteDeviceInfo* d : Bucket(BucketOf(peripheralID, dialedNumber)))
        if (d->GetPeripheralID() == peripheralID && d->GetDialedNumber() == dialedNumber) return d;
    return nullptr;
}

RouteDeviceInfo* RouteDeviceDB::Create(int32_t peripheralID, const std::string& dialedNumber, int32_t shareKeyFlag,
                                       int32_t clientShareKey) {
    auto* made = new (std::nothrow) RouteDeviceInfo(*this, peripheralID, dialedNumber, shareKeyFlag, clientShareKey);
    if (made == nullptr)
        EMSFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                       static_cast<int>(sizeof(RouteDeviceInfo)), kSource, __LINE__);
    // Filed under the same bucket Find searches, and appended last in creation order.
    return Insert(std::unique_ptr<RouteDeviceInfo>(made), BucketOf(peripheralID, dialedNumber));
}

RouteDeviceInfo* RouteDeviceDB::FindOrCreate(int32_t peripheralID, const std::string& dialedNumber,
                                             int32_t shareKeyFlag, int32_t clientShareKey) {
    RouteDeviceInfo* found = Find(peripheralID, dialedNumber);
    // A point that already exists keeps the share key it was created with; the arguments only
    // matter for a new point.
    return found != nullptr ? found : Create(peripheralID, dialedNumber, shareKeyFlag, clientShareKey);
}

RouteDeviceInfo* RouteDeviceDB::FindByOPCInvokeID(int32_t invokeID) const {
    // OPC invoke IDs are not hashed, so every point's registrations are scanned in creation order.
    for (RouteDeviceInfo* d = First(); d != nullptr; d = Next(d))
        if (d->Clients().findByOPCInvokeID(invokeID) != nullptr) return d;
    return nullptr;
}

// ---------------------------------------------------------------- routing dialogs

RouteDialogInfo::RouteDialogInfo(RouteDialogDB& db, int32_t routingCrossRefID)
    : m_DB(db), m_RoutingCrossRefID(routingCrossRefID), m_CreationTime(plat::RealtimeNs() / kNsPerSecond) {
    // Tracing switches on the RouteTable keyword only.
    if (SVRTraceON(RouteTable))
        EMSTraceMessage("RouteDialogInfo::RouteDialogInfo - Created object xRefID=%d", static_cast<int>(routingCrossRefID));
}

RouteDialogInfo::~RouteDialogInfo() {
    if (SVRTraceON(RouteTable))
        EMSTraceMessage("RouteDialogInfo::~RouteDialogInfo - Destroyed object XRefID%d",
                        static_cast<int>(m_RoutingCrossRefID));
}

void RouteDialogInfo::AddClients(const std::vector<int32_t>& sessionIDs) {
    // addClient's false for a repeated session is ignored, so each session keeps the place of its
    // first offer.
    for (const int32_t id : sessionIDs) (void)m_Clients.addClient(id);
}

void RouteDialogInfo::SendRouteEnd(int16_t status) const { SendACMIRouteEnd(m_RoutingCrossRefID, status); }

RouteDialogDB::RouteDialogDB() : RouteHashTable("RouteDialogDB", "Routing Dialog DB Lock") {}

RouteDialogInfo* RouteDialogDB::Find(int32_t routingCrossRefID) const {
    for (RouteDialogInfo* d : Bucket(BucketOf(routingCrossRefID)))
        if (d->GetRoutingCrossRefID() == routingCrossRefID) return d;
    return nullptr;
}

RouteDialogInfo* RouteDialogDB::CreateAndOverwrite(int32_t routingCrossRefID) {
    // The old dialog is removed before the new one is inserted, so Find never meets two dialogs
    // with one RoutingCrossRefID.
    if (RouteDialogInfo* old = Find(routingCrossRefID)) {
        EMSTraceMessage("RouteDialogDB::CreateAndOverwrite - WARNING Overwriting/Deleting Existing Routing dialog "
                        "xRefID=%d",
                        static_cast<int>(routingCrossRefID));
        // `old` is deleted here and must not be used afterwards.
        Delete(old);
    }
    auto* made = new (std::nothrow) RouteDialogInfo(*this, routingCrossRefID);
    if (made == nullptr)
        EMSFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                       static_cast<int>(sizeof(RouteDialogInfo)), kSource, __LINE__);
    return Insert(std::unique_ptr<RouteDialogInfo>(made), BucketOf(routingCrossRefID));
}

void RouteDialogDB::List(MonitorOutput* out, bool trace) const {
    if (out == nullptr) return;
    // The whole listing is built first and printed with a single Print call.
    std::string text = "XRefID SessionIDs\n";
    // snprintf cuts each piece at 31 characters.
    char piece[32];
    for (const RouteDialogInfo* d = First(); d != nullptr; d = Next(d)) {
        (void)std::snprintf(piece, sizeof piece, "%-7ld", static_cast<long>(d->GetRoutingCrossRefID()));
        text += piece;
        const std::vector<int32_t> ids = d->getSessionIDs();
        for (size_t i = 0; i < ids.size(); ++i) {
            (void)std::snprintf(piece, sizeof piece, i + 1 < ids.size() ? "%lu," : "%lu",
                                static_cast<unsigned long>(static_cast<uint32_t>(ids[i])));
            text += piece;
        }
        text += "\n";
    }
    // With no dialogs the loop adds nothing, leaving the header followed by "No Routing Dialogs".
    if (Count() > 0) {
        (void)std::snprintf(piece, sizeof piece, "%d total routing dialogs\n", Count());
        text += piece;
    } else {
        text += "No Routing Dialogs\n";
    }
    out->Print(text, trace);
}

// ---------------------------------------------------------------- the process's databases

RouteDeviceDB& RouteDevices() {
    // Never destroyed: a thread may still route while the process ends.
    static RouteDeviceDB* const db = new RouteDeviceDB;
    return *db;
}

RouteDialogDB& RouteDialogs() {
    // Like RouteDevices: built on first use, and the pointer is never deleted.
    static RouteDialogDB* const db = new RouteDialogDB;
    return *db;
}

void SendACMIRouteEnd(int32_t routingCrossRefID, int16_t status) {
    ACMIRouteEndEventMsg end;
    // Each route end carries a fresh invoke ID from the application server port.
    end.SetInvokeID(GetAppServerPort().GetUniqueID());
    // The cross-ref ID is sent as the same 32 bits read as unsigned, so -1 goes out as 4294967295.
    end.SetxRefID(static_cast<uint32_t>(routingCrossRefID));
    end.SetStatus(status);
    (void)SendOPCACMIMsg(end);
}
