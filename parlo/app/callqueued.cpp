// A call waiting in queues and leaving them (queued, and the private dequeued message), and
// the call party update by which OPC states one party's state outright. The same CSTA events
// of a non-voice domain are tasks (taskevents.cpp).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ctimsg/basemsg.h"
#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/valuenames.h"
#include "nuvlib/ems.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/cstaeventbody.h"
#include "parlo/app/cstaintake.h"
#include "parlo/app/cstatrace.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/skillgroupconfig.h"
#include "parlo/model/validate.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/session/session.h"
#include "platform/byteorder.h"

using cstaevent::Area;
using cstaevent::BodyWord;
using cstaevent::Device;

namespace {

constexpr int32_t kInitiate = 1, kAlerting = 2, kConnect = 3, kHold = 4;
constexpr int32_t kCallPartyUpdateCause = 50;  // EC_CALL_PARTY_UPDATE_IND
constexpr uint16_t kNoDevice = 0xFFFF;
// The event area holds twenty skill-group pairs from message offset 48.
constexpr int32_t kMaxSkillGroups = 20;
// Byte offset of the first skill-group pair in the event area. Each pair is 8 bytes, a number word
// and then an ID word, so twenty pairs run from offset 48 to offset 207.
constexpr uint32_t kSkillGroupPairs = 48;
constexpr int16_t kDefinityType = 12, kQueueByRedirectionType = 51;

// The area words queued and dequeued share.
struct QueueArea {
    // These are read from area offsets 32, 36, 40 and 44 in that order. A negative skill-group
    // count is possible here; BoundedSkillGroups handles it.
    int32_t serviceNumber, serviceID, numQueued, numSkillGroups;
};
QueueArea ReadQueueArea(const CSTAMessage& m) { return {Area(m, 32), Area(m, 36), Area(m, 40), Area(m, 44)}; }

// A count beyond the area's twenty pairs would read past it: cut, with a trace.
int32_t BoundedSkillGroups(int32_t count, const char* handler) {
    // A count of 25 is cut to 20 and traced, and -3 becomes 0. Every later loop over the pairs
    // uses this result instead of the raw count.
    if (count >= 0 && count <= kMaxSkillGroups) return count;
    const int32_t used = count < 0 ? 0 : kMaxSkillGroups;
    EMSTraceMessage("*** %s - NumSkillGroups %d outside 0 to %d, %d used ***", handler, count, kMaxSkillGroups, used);
    return used;
}

// Fits the count into the 16-bit NumQueued field. A negative value gives 0 and 70000 gives 65535.
uint16_t ClampedNumQueued(int32_t n) { return n <= 0 ? 0 : n >= 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n); }

// Pair i's number word is at 48 + 8*i. For i = 2 that is offset 64, and its ID word is at 68.
int32_t SkillGroupWord(const CSTAMessage& m, int32_t i) { return Area(m, kSkillGroupPairs + 8 * static_cast<uint32_t>(i)); }
int32_t SkillGroupIDWord(const CSTAMessage& m, int32_t i) {
    return Area(m, kSkillGroupPairs + 8 * static_cast<uint32_t>(i) + 4);
}

// The skill groups of the area as the floating fields, each number word split into its number
// and priority.
void SetFloatingSkillGroups(BaseMSG& msg, const CSTAMessage& m, int32_t count) {
    // Pair i is written as occurrence i of each of the three floating fields, so the three stay
    // aligned by index.
    for (int32_t i = 0; i < count; ++i) {
        const int32_t word = SkillGroupWord(m, i);
        int32_t number = word;
        uint16_t priority = 0;
        // A number word of -1 is passed on whole, with priority 0, and is not split.
        if (word != -1) {
            // Example: word 0x05000007 gives top 5, number 7 and priority 5. A top byte of 128 is
            // written as priority 0.
            const uint32_t top = static_cast<uint32_t>(word) >> 24;
            number = static_cast<int32_t>(static_cast<uint32_t>(word) & 0x00FFFFFF);
            priority = static_cast<uint16_t>(top == 128 ? 0 : top);
        }
        const auto occurrence = static_cast<uint32_t>(i);
        msg.SetINT(elementid::FltSkillGroupNumber, number, occurrence);
        msg.SetUINT(elementid::FltSkillGroupID, static_cast<uint32_t>(SkillGroupIDWord(m, i)), occurrence);
        msg.SetUSHORT(elementid::FltSkillGroupPriority, priority, occurrence);
    }
}

// Copies at most one byte less than the deviceID field, so an id that is too long is cut short.
CSTAExtendedDeviceID PlainDevice(const char* id) {
    CSTAExtendedDeviceID device;
    std::strncpy(device.deviceID, id, sizeof device.deviceID - 1);
    return device;
}

// "Q<n>" of a queue number whose top byte carries bits: the number is the low 24 bits.
std::string QueueDeviceOfNumber(int32_t value) {
    char id[32];
    // Only the low 24 bits survive. The word 16777221 (0x01000005) becomes "Q5".
    std::snprintf(id, sizeof id, "Q%d", static_cast<int>(static_cast<uint32_t>(value) & 0x00FFFFFF));
    return id;
}

// A word of a queue list as a number (0 when it is none), as the switch writes them: 32 bits.
int32_t WordValue(const std::string& word) {
    // strtoll gives 0 for text that is not a number. The result is then cut to 32 bits, so
    // "4294967295" reads as -1.
    return static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(word.c_str(), nullptr, 10)));
}

// Splits on spaces. Leading, trailing and repeated spaces make no empty words, and an empty text
// gives an empty list.
std::vector<std::string> Words(const char* text) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = text;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    return words;
}

// Puts one space between ids and none before the first, so the list reads as "Q5 Q9".
void JoinID(char (&joined)[65], const std::string& id) {
    if (joined[0] != '\0') BoundedStrcat(joined, " ");
    BoundedStrcat(joined, id.c_str());
}

// ---- call party update: the private message, from its start ----
namespace partyupdate {
// Byte offsets from the start of the party-update private message. AgentExt fills 64 bytes from
// 80, ending where the skill-group number starts at 144.
constexpr uint32_t kConnection = 0, kSrc = 72, kLCS = 76, kAgentExt = 80, kAgentExtSize = 64,
                   kSkillGroupNumber = 144, kLine = 148, kLineType = 152, kConnectedParty = 292;
// The message must reach the end of the connected party, the last field read.
constexpr uint32_t kSize = kConnectedParty + ConnectionID::kWireSize;
}  // namespace partyupdate
// ---- dequeued: the connection, then the LCS ----
constexpr uint32_t kDequeuedLCS = ConnectionID::kWireSize, kDequeuedSize = kDequeuedLCS + 4;

// Reads a little-endian 32-bit word at a byte offset. The caller must first check, with
// LongEnough, that the offset plus 4 fits in the message.
int32_t Word(const uint8_t* data, uint32_t offset) { return static_cast<int32_t>(plat::LoadLE32(data + offset)); }

// A private message shorter than its fields: nothing OPC did not send may reach a client.
bool LongEnough(const char* handler, uint32_t length, uint32_t needed) {
    // When the message is too short the handler returns before building its frame or touching any
    // call.
    if (length >= needed) return true;
    EMSTraceMessage("*** %s - private message of %u bytes, %u expected ... ignored ***", handler, length, needed);
    return false;
}

std::string ConnectionText(const ConnectionID& c) {
    std::string text;
    AppendConnectionIDText(text, c.callID, static_cast<int32_t>(c.deviceIDType), c.deviceID);
    return text;
}

// True when the call already has a connection for this device type and id. The party-update
// handler uses this to add only the connections it lacks.
bool HasConnectionWith(Call* call, const ConnectionID& c) {
    return call->FindConnectionByDeviceID(static_cast<int>(c.deviceIDType), c.deviceID, 1, true) != nullptr;
}

// What the replayed state event of a party update needs.
struct PartyReplay {
    // The found or newly allocated call. It is set before any replay, and SetReplayCommon reads
    // its peripheral fields.
    Call* call;
    ConnectionID connection;
    ConnectionID connectedParty;
    // False when the connected party's callID is -1. The replay then writes no device for it.
    bool hasConnectedParty;
    int32_t src, lcs, line, lineType, skillGroupNumber;
    std::string partyDevice;  // AgentExt, or the connection's deviceID when the non-ACD road took it
    std::string agentExt;
};

// Every replayed device is written with type 0 and the given id.
void SetDevice(BaseMSG& msg, uint32_t typeElement, uint32_t idElement, const std::string& id) {
    msg.SetUSHORT(typeElement, 0);
    msg.SetSTRINGMax(idElement, id);
}

void SetReplayCommon(BaseMSG& msg, const PartyReplay& r) {
    // Monitor ID 0: the replay goes to sessions by distribution and not to a monitor.
    msg.SetUINT(elementid::MonitorID, 0);
    msg.SetUINT(elementid::CTIPeripheralID, r.call->m_PeripheralID);
    msg.SetUSHORT(elementid::PeripheralType, static_cast<uint16_t>(ConvertPeripheralType(r.call->m_PeripheralType)));
    CopyConnectionIDToMSG(r.connection, msg, elementid::ConnectionDeviceIDType, elementid::ConnectionDeviceID);
    msg.SetUINT(elementid::ConnectionCallID, static_cast<uint32_t>(r.connection.callID));
    // Held carries neither line nor service.
    if (model::HasElement(msg, elementid::LineHandle)) {
        msg.SetUSHORT(elementid::LineHandle, static_cast<uint16_t>(r.line));
        msg.SetUSHORT(elementid::LineTypeField, static_cast<uint16_t>(r.lineType));
    }
    if (model::HasElement(msg, elementid::ServiceNumber)) {
        msg.SetUINT(elementid::ServiceNumber, 0xFFFFFFFF);
        msg.SetUINT(elementid::ServiceID, 0xFFFFFFFF);
    }
    // Every replayed event carries the update's LCS, and the cause is always
    // kCallPartyUpdateCause.
    cstaevent::SetStateAndCause(msg, r.lcs, kCallPartyUpdateCause);
}

void SetReplaySkillGroup(BaseMSG& msg, int32_t number, int32_t id) {
    msg.SetUINT(elementid::SkillGroupNumber, static_cast<uint32_t>(number));
    msg.SetUINT(elementid::SkillGroupID, static_cast<uint32_t>(id));
    // Replays carry priority 0 because the party update holds no priority word.
    msg.SetUSHORT(elementid::SkillGroupPriority, 0);
}

void SendReplay(BaseMSG& msg, const char* label, int distribution) {
    // A message that fails validation is dropped, and nothing is sent for that state.
    if (!ValidateMessage(label, msg)) return;
    (void)SessionProtocol::WriteMSG(nullptr, -1, msg, distribution);
}

// The event of the party's state, to the sessions `distribution` names (no monitors).
void ReplayPartyState(const PartyReplay& r, int distribution) {
    // Only a positive skill-group number is looked up. Zero or a negative number gives an ID of
    // -1.
    const int32_t skillGroupID =
        r.skillGroupNumber > 0 ? SkillGroupConfig::FindSkillTargetID(r.skillGroupNumber, -1) : -1;
    // Each of the four states has its own event. Any other LCS sends nothing.
    switch (r.lcs) {
        case kInitiate: {
            CallServiceInitiatedEventMSG msg;
            SetReplayCommon(msg, r);
            SetReplaySkillGroup(msg, r.skillGroupNumber, skillGroupID);
            msg.SetUSHORT(elementid::CallingDeviceType, kNoDevice);
            SendReplay(msg, "CallServiceInitiatedEvent", distribution);
            break;
        }
        case kAlerting: {
            CallDeliveredEventMSG msg(SVRTraceON(ECCVariables), SVRTraceON(PeriphVariables));
            SetReplayCommon(msg, r);
            SetReplaySkillGroup(msg, r.skillGroupNumber, skillGroupID);
            // The alerting device is the party. The called device is always the AgentExt text,
            // even when the non-ACD handler made the party the connection's own device.
            SetDevice(msg, elementid::AlertingDeviceType, elementid::AlertingDeviceID, r.partyDevice);
            if (r.hasConnectedParty)
                SetDevice(msg, elementid::CallingDeviceType, elementid::CallingDeviceID, r.connectedParty.deviceID);
            else
                msg.SetUSHORT(elementid::CallingDeviceType, kNoDevice);
            SetDevice(msg, elementid::CalledDeviceType, elementid::CalledDeviceID, r.agentExt);
            msg.SetUSHORT(elementid::LastRedirectDeviceType, kNoDevice);
            msg.SetUSHORT(elementid::NumNamedVariables, 0);
            msg.SetUSHORT(elementid::NumNamedArrays, 0);
            SendReplay(msg, "CallDeliveredEvent", distribution);
            break;
        }
        case kConnect: {
            CallEstablishedEventMSG msg;
            SetReplayCommon(msg, r);
            // The connect case starts with ID -1. Only the else branch below rewrites the skill
            // group with the looked-up ID.
            SetReplaySkillGroup(msg, r.skillGroupNumber, -1);
            // All three devices start as no device, so a caller without a connected party sends no
            // answering or called device.
            msg.SetUSHORT(elementid::CallingDeviceType, kNoDevice);
            msg.SetUSHORT(elementid::AnsweringDeviceType, kNoDevice);
            msg.SetUSHORT(elementid::CalledDeviceType, kNoDevice);
            // Only src equal to 1 makes the party the caller. Any other value, including 2, makes
            // it the answering and called device.
            if (r.src == 1) {
                SetDevice(msg, elementid::CallingDeviceType, elementid::CallingDeviceID, r.partyDevice);
                if (r.hasConnectedParty) {
                    SetDevice(msg, elementid::CalledDeviceType, elementid::CalledDeviceID, r.connectedParty.deviceID);
                    SetDevice(msg, elementid::AnsweringDeviceType, elementid::AnsweringDeviceID,
                              r.connectedParty.deviceID);
                }
            } else {
                SetDevice(msg, elementid::AnsweringDeviceType, elementid::AnsweringDeviceID, r.partyDevice);
                SetDevice(msg, elementid::CalledDeviceType, elementid::CalledDeviceID, r.partyDevice);
                SetReplaySkillGroup(msg, r.skillGroupNumber, skillGroupID);
                if (r.hasConnectedParty)
                    SetDevice(msg, elementid::CallingDeviceType, elementid::CallingDeviceID, r.connectedParty.deviceID);
            }
            msg.SetUSHORT(elementid::LastRedirectDeviceType, kNoDevice);
            SendReplay(msg, "CallEstablishedEvent", distribution);
            break;
        }
        case kHold: {
            CallHeldEventMSG msg;
            SetReplayCommon(msg, r);
            SetDevice(msg, elementid::HoldingDeviceType, elementid::HoldingDeviceID, r.partyDevice);
            SendReplay(msg, "CallHeldEvent", distribution);
            break;
        }
        default:
            break;
    }
}

}  // namespace

// ---------------------------------------------------------------- queued

void CTIApplication::ProcessCallQueuedEvent(const CSTAMessage& m) {
    // Any MR domain other than 1 is a task, handled elsewhere, and none of the call handling below
    // runs.
    if (m.MRDomainID() != 1) {
        ProcessTaskEvent(m, TaskEventOf::Queued);
        return;
    }
    CallEventFrame frame(*this, m, "ProcessCallQueuedEvent");
    ConnectionID connection = cstaevent::MainConnection(m);
    CSTAExtendedDeviceID queue = Device(m, cstabody::kSecond);
    const CSTAExtendedDeviceID calling = Device(m, cstabody::kThird), called = Device(m, cstabody::kFourth),
                               lastRedirect = Device(m, cstabody::kFifth);
    int32_t lcs = BodyWord(m, cstabody::kQueuedLCS), cause = BodyWord(m, cstabody::kQueuedCause);
    const QueueArea a = ReadQueueArea(m);
    if (frame.AreaTraceOn())
        EMSTraceMessage("              service=%d numQueued=%d numGroups=%d", a.serviceNumber, a.numQueued,
                        a.numSkillGroups);
    // The count is bounded before either skill-group loop or the NumSkillGroups field uses it.
    const int32_t numSkillGroups = BoundedSkillGroups(a.numSkillGroups, "ProcessCallQueuedEvent");
    // Connection, LCS and cause are cleaned after they are read and traced, so the area trace
    // shows the values as sent.
    frame.Sanitize(&connection, &lcs, &cause);
    Call* call = frame.FindCall(false, "*** ProcessCallQueuedEvent - Periph %d CallID %s not found ***");
    if (call == nullptr) return;

    const auto connectionType = static_cast<int32_t>(connection.deviceIDType);
    bool changed = false;
    // A queue device of status 0 and type 0 with a non-empty id is a space-separated list of queue
    // numbers.
    if (queue.deviceIDStatus == 0 && queue.deviceIDType == 0 && queue.deviceID[0] != '\0') {
        // A list of queue numbers: each is a "Q<n>" device the call waits at.
        const std::vector<std::string> words = Words(queue.deviceID);
        size_t step = 1;
        // Peripheral type kDefinityType with a second word from 1 to 20 is read in groups of
        // three. For "5 3 7 9 2 1" only words 0 and 3 are taken, giving Q5 and Q9.
        if (m.PeripheralType() == kDefinityType && words.size() >= 2) {
            // This switch follows each queue number with two words of its own.
            const int32_t second = WordValue(words[1]);
            if (second >= 1 && second <= 20) step = 3;
        }
        char joined[65] = {};
        for (size_t i = 0; i < words.size(); i += step) {
            const int32_t value = WordValue(words[i]);
            // A number with top-byte bits set keeps only its low 24 bits, so "16777221" gives
            // "Q5". Any other word is prefixed with "Q" and cut to 63 characters.
            std::string id = value != -1 && (static_cast<uint32_t>(value) & 0xFF000000u) != 0
                                 ? QueueDeviceOfNumber(value)
                                 : ("Q" + words[i]).substr(0, 63);
            // SetConnection is called with connection type 1 here, unlike the type 0 the dequeued
            // event uses.
            if (CTICSTADevice* device = frame.FindDevice(PlainDevice(id.c_str()), "queued->queue"))
                (void)SetConnection(device, call, lcs, 1, connectionType, connection.deviceID, "Queued:queueDev",
                                    changed);
            // Each id is joined whether or not its device was found, so the event names every
            // queue in the list.
            JoinID(joined, id);
        }
        // The event's QueueDevice becomes the joined list of "Q" ids in place of the raw text of
        // numbers.
        queue = PlainDevice(joined);
    } else if (m.PeripheralType() == kQueueByRedirectionType) {
        if (CTICSTADevice* device = frame.FindDevice(PlainDevice(lastRedirect.deviceID), "queued->queue"))
            (void)SetConnection(device, call, lcs, 1, connectionType, connection.deviceID,
                                "Queued:lastRedirectionDevice", changed);
    }
    // Alerting connections are cleared and inactive ones removed before the event is built, so the
    // event follows the call's tidied state.
    call->ClearAlertingConnections(nullptr);
    call->RemoveInactiveConnections();

    if (auto msg = frame.NewEvent<CallQueuedEventMSG>(connection)) {
        msg->SetUINT(elementid::ServiceNumber, static_cast<uint32_t>(a.serviceNumber));
        msg->SetUINT(elementid::ServiceID, static_cast<uint32_t>(a.serviceID));
        CopyDeviceIDToMSG(queue, *msg, elementid::QueueDeviceType, elementid::QueueDeviceID);
        CopyDeviceIDToMSG(calling, *msg, elementid::CallingDeviceType, elementid::CallingDeviceID);
        CopyDeviceIDToMSG(called, *msg, elementid::CalledDeviceType, elementid::CalledDeviceID);
        CopyDeviceIDToMSG(lastRedirect, *msg, elementid::LastRedirectDeviceType, elementid::LastRedirectDeviceID);
        // A count outside the 16-bit field is clamped to 0 or 65535 instead of wrapping.
        msg->SetUSHORT(elementid::NumQueued, ClampedNumQueued(a.numQueued));
        msg->SetUSHORT(elementid::NumSkillGroups, static_cast<uint16_t>(numSkillGroups));
        cstaevent::SetStateAndCause(*msg, lcs, cause);
        // Writes the same bounded count of pairs that NumSkillGroups reports.
        SetFloatingSkillGroups(*msg, m, numSkillGroups);
        frame.Distribute(*msg);
    }
    frame.Finish("queued");
}

// ---------------------------------------------------------------- dequeued

void CTIApplication::ProcessCallDequeuedEvent(const CSTAMessage& m, const uint8_t* data, uint32_t length) {
    if (m.MRDomainID() != 1) {
        ProcessTaskEvent(m, TaskEventOf::Dequeued);
        return;
    }
    // The length is checked before the frame exists, so a short message leaves no trace of a
    // frame.
    if (!LongEnough("ProcessCallDeQueuedEvent", length, kDequeuedSize)) return;
    CallEventFrame frame(*this, m, "ProcessCallDequeuedEvent");
    ConnectionID connection = ConnectionID::Read(data);
    // The LCS word follows the ConnectionID at offset ConnectionID::kWireSize.
    int32_t lcs = Word(data, kDequeuedLCS);
    const QueueArea a = ReadQueueArea(m);
    if (frame.AreaTraceOn())
        EMSTraceMessage("CSTA_PRIVATE (DEQUEUED) - callID=%d service=%d numQueued=%d numGroups=%d", connection.callID,
                        a.serviceNumber, a.numQueued, a.numSkillGroups);
    const int32_t numSkillGroups = BoundedSkillGroups(a.numSkillGroups, "ProcessCallDeQueuedEvent");
    // Dequeued has no cause word, so only the connection and LCS are cleaned.
    frame.Sanitize(&connection, &lcs, nullptr);
    Call* call = frame.FindCall(false, "*** ProcessCallDeQueuedEvent - Periph %d CallID %s not found ***");
    if (call == nullptr) return;
    if (IsCallstateTraceOn()) call->TraceCallState();
    call->ClearAlertingConnections(nullptr);
    call->RemoveInactiveConnections();

    // Collects the "Q" ids of the pairs for the event's QueueDevice, the same way the queued
    // handler builds its list.
    char joined[65] = {};
    const std::string mainID = m.MainDeviceID();
    bool changed = false;
    for (int32_t i = 0; i < numSkillGroups; ++i) {
        const int32_t word = SkillGroupWord(m, i);
        // A pair whose number word is -1 is skipped and is neither joined nor looked up.
        if (word == -1) continue;
        // Unlike the queued list, the low 24 bits are always taken here, whatever the top byte
        // holds.
        const std::string id = QueueDeviceOfNumber(word);
        // Type 0: only a connection the call already has at the queue changes.
        if (CTICSTADevice* device = frame.FindDevice(PlainDevice(id.c_str()), "dequeued->queueDevice"))
            (void)SetConnection(device, call, lcs, 0, m.ConnectionDeviceIDType(), mainID.c_str(), "Deq:queueDev",
                                changed);
        JoinID(joined, id);
    }
    // With no skill groups no queue device is named, so all of the call's queued connections are
    // cleared.
    if (numSkillGroups <= 0) call->ClearQueuedConnections();

    if (auto msg = frame.NewEvent<CallDequeuedEventMSG>(connection)) {
        msg->SetUINT(elementid::ServiceNumber, static_cast<uint32_t>(a.serviceNumber));
        msg->SetUINT(elementid::ServiceID, static_cast<uint32_t>(a.serviceID));
        msg->SetUSHORT(elementid::QueueDeviceType, 0);
        // At most 63 characters of the joined list are sent.
        msg->SetSTRINGMax(elementid::QueueDeviceID, std::string_view(joined, strnlen(joined, 63)));
        msg->SetUSHORT(elementid::NumQueued, ClampedNumQueued(a.numQueued));
        msg->SetUSHORT(elementid::NumSkillGroups, static_cast<uint16_t>(numSkillGroups));
        // The cause is always -1, since the dequeued message carries no cause.
        cstaevent::SetStateAndCause(*msg, lcs, -1);
        SetFloatingSkillGroups(*msg, m, numSkillGroups);
        frame.Distribute(*msg);
    }
    // The SetConnection calls above can leave connections inactive, so they are removed again
    // after the event.
    call->RemoveInactiveConnections();
    frame.Finish("dequeued");
}

// ---------------------------------------------------------------- call party update

void CTIApplication::ProcessCallPartyUpdateInd(const CSTAMessage& m, const uint8_t* data, uint32_t length) {
    namespace pu = partyupdate;
    if (!LongEnough("ProcessCallPartyUpdate", length, pu::kSize)) return;
    CallEventFrame frame(*this, m, "ProcessCallPartyUpdate");
    PartyReplay r{};
    r.connection = ConnectionID::Read(data + pu::kConnection);
    r.src = Word(data, pu::kSrc);
    r.lcs = Word(data, pu::kLCS);
    // Only 63 of the 64 bytes are copied, so the last byte stays zero and the text is always
    // terminated.
    char agentExt[pu::kAgentExtSize] = {};
    std::memcpy(agentExt, data + pu::kAgentExt, pu::kAgentExtSize - 1);
    r.agentExt = agentExt;
    r.skillGroupNumber = Word(data, pu::kSkillGroupNumber);
    r.line = Word(data, pu::kLine);
    r.lineType = Word(data, pu::kLineType);
    r.connectedParty = ConnectionID::Read(data + pu::kConnectedParty);
    // Area word 32 is the call type. It is used for the trace and as the type of any call
    // allocated below.
    const int32_t callType = Area(m, 32);
    if (frame.AreaTraceOn()) {
        const char* callTypeName = CallTypeName(callType);
        // The trace shows the call-type name without its first nine characters, or empty text when
        // the name is shorter.
        callTypeName += strnlen(callTypeName, 9);
        EMSTraceMessage("CSTA_PRIVATE (CALL_PARTY_UPDATE_IND) - callID=%s src=%c state=%s AgentExt=%s SkGrp=%d(%d) "
                        "Line=%d Type=%d(%s) CallType=%d(%s), ConnectedParty=%s",
                        ConnectionText(r.connection).c_str(), r.src != 0 ? 'Y' : 'N',
                        cstatrace::CSTALocalConnectionStateText(r.lcs), agentExt, r.skillGroupNumber, Area(m, 36),
                        r.line, r.lineType, LineTypeName(r.lineType), callType, callTypeName,
                        ConnectionText(r.connectedParty).c_str());
    }
    // The connection is cleaned after the trace, so the trace shows it as OPC sent it.
    SanitizeConnectionID(r.connection);
    const ConnectionID& c = r.connection;
    const auto connectionType = static_cast<int32_t>(c.deviceIDType);

    // A party update can be the first word of a call. A missing call is allocated instead of the
    // update being dropped.
    Call* call = Call::FindCall(m.PeripheralID(), static_cast<uint32_t>(c.callID), connectionType, c.deviceID, 1);
    if (call == nullptr) {
        EMSTraceMessage("*** ProcessCallPartyUpdate - Active callID %s on periph %d not found, creating new call ***",
                        ConnectionText(c).c_str(), static_cast<int>(m.PeripheralID()));
        call = Call::Alloc(m.PeripheralID(), static_cast<uint32_t>(c.callID), static_cast<uint16_t>(c.deviceIDType),
                           c.deviceID, m.PeripheralType(), static_cast<uint16_t>(callType), 0, 0, 0);
        // When allocation fails, nothing is recorded or sent.
        if (call == nullptr) return;
    }
    frame.UseCall(call);
    r.call = call;

    bool changed = false;
    // A call not yet reported counts as changed. A BeginCallEvent goes to AllEvents clients only
    // while the server is active, but the call is marked reported either way.
    if (!call->IsReported()) {
        changed = true;
        if (MDSIO::IsServerActive() != 0) {
            BeginCallEventMSG begin(SVRTraceON(ECCVariables), SVRTraceON(PeriphVariables));
            call->GetCallContext(begin);
            if (ValidateMessage("ProcessCallPartyUpdate", begin)) {
                EMSTraceMessage("CTIApplication::ProcessCallPartyUpdateInd - Reporting BeginCallEvent (CallID=%d) to "
                                "AllEvents client",
                                static_cast<int>(call->m_CallID));
                (void)SessionProtocol::WriteMSG(nullptr, static_cast<int32_t>(call->m_PeripheralID), begin,
                                                SessionProtocol::DistributeAllEvents);
            }
        }
        call->MarkReported();
    }

    // The non-ACD handler takes the changed flag as an int and may set it. Its nonzero return
    // means it took the party.
    int nonAcdChanged = changed ? 1 : 0;
    const bool handled = HandleCallPartyUpdateIndForNonAcdDevices(c.callID, c.deviceID, connectionType, r.lcs,
                                                                  r.lineType, call, nonAcdChanged) != 0;
    changed = nonAcdChanged != 0;
    // When the non-ACD handler took the party, the replay names the connection's own device.
    // Otherwise it names AgentExt.
    r.partyDevice = handled ? std::string(c.deviceID) : r.agentExt;

    // An agent extension the non-ACD handler did not take is set up through its device, its
    // agent's line and the call's source or destination fields.
    if (!r.agentExt.empty() && !handled) {
        const char* hint = r.src != 0 ? "CallPtyUpdt:src" : "CallPtyUpdt:dest";
        if (CTICSTADevice* device = frame.FindDevice(PlainDevice(agentExt), hint)) {
            (void)SetConnection(device, call, r.lcs, r.src > 0 ? 1 : 2, connectionType, c.deviceID, hint, changed);
            // The guard holds until the end of this block, covering the agent line and the call's
            // extension and agent ID.
            model::ServerLockGuard guard(model::ServerLock(), "ProcessCallPartyUpdateInd");
            Agent* agent = device->GetAgent();
            if (agent != nullptr) {
                // The call is removed from the agent's lines and added back with this update's
                // line and line type.
                agent->RemoveCallFromLine(c.callID);
                agent->AddCallToLine(c.callID, connectionType, c.deviceID, r.line, r.lineType);
            }
            // src picks which side of the call, source or destination, records the extension and
            // agent ID.
            std::string& extension = r.src != 0 ? call->m_SrcExtension : call->m_DestExtension;
            std::string& agentID = r.src != 0 ? call->m_SrcAgentID : call->m_DestAgentID;
            extension = r.agentExt;
            // Without an agent the extension is still stored, but the agent ID keeps its old
            // value.
            if (agent != nullptr) agentID = agent->GetAgentID();
        }
    } else if (c.deviceID[0] != '\0' && !HasConnectionWith(call, c)) {
        changed = true;
        (void)call->UpdateConnection(r.lcs, r.src > 0 ? 1 : 2, connectionType, c.deviceID, "CallPtyUpdt:unk", r.src > 0);
    }

    const ConnectionID& party = r.connectedParty;
    r.hasConnectedParty = party.callID != -1;
    // The connected party gets the role opposite the party's. It is added only when the call lacks
    // a connection for it.
    if (party.callID != -1 && party.deviceID[0] != '\0' && !HasConnectionWith(call, party))
        (void)call->UpdateConnection(r.lcs, r.src != 0 ? 2 : 1, static_cast<int32_t>(party.deviceIDType),
                                     party.deviceID, "CallPtyUpdt:unk", r.src == 0);

    // Unchanged state is replayed only to the sessions DistributeWEXA names. Any change widens
    // this to all-events sessions.
    int distribution = SessionProtocol::DistributeWEXA;
    if (changed) {
        distribution = SessionProtocol::DistributeAllEvents;
        EMSTraceMessage("CTIApplication::ProcessCallPartyUpdateInd - Connection state changed for CallID=%ld, sending "
                        "events as per LCS=%s",
                        static_cast<long>(call->m_CallID), cstatrace::CSTALocalConnectionStateText(r.lcs));
    }
    // The replay is sent only while the server is active. Its connections were already updated
    // above either way.
    if (MDSIO::IsServerActive() != 0) ReplayPartyState(r, distribution);
    frame.Finish("callPartyUpdate");
}
