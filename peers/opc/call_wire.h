#pragma once
// The byte layouts of OPC's call reports, written on their own from the message tables (apart
// from the server's readers): the bodies of the CSTA call events and the event-specific area
// words each one uses, the party lists of conferenced and transferred events, the private
// messages (dequeued, call party update, RTP started and stopped) and OPC's own call messages
// (created, terminated, data update, reclassified, deactivated, reactivated, type changed).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peers/opc/opc_wire.h"

namespace opcpeer {

// An ExtendedDeviceID of 72 bytes: deviceID[64], deviceIDType, deviceIDStatus (0 provided,
// any other: not known).
struct ExtDevice {
    std::string id;
    uint32_t type = 0;
    uint32_t status = 0;
};
void PutExtDevice(std::vector<uint8_t>& b, size_t at, const ExtDevice& d);
constexpr size_t kExtDeviceSize = 72;

// What one field of a call event's body (or of a private message) is.
enum class CallFieldKind : uint8_t {
    kConnection,  // ConnectionID, 72 bytes
    kDevice,      // ExtendedDeviceID, 72 bytes
    kWord,        // 32 bits
    kHalfWord,    // 16 bits in a 4-byte slot (the next 32-bit field stays aligned)
    kText,        // `width` bytes of NUL-filled text
};

struct CallField {
    const char* name;
    CallFieldKind kind;
    size_t width = 0;  // kText only
};

// One word of the event-specific area (message offset 32 on), with its usual value.
struct AreaWord {
    const char* name;
    uint32_t offset;  // from the message's start
    uint32_t value;
};

// One named form: a CSTA unsolicited event (class 4), or a private message (class 6, type 93,
// private type in the first word of the OPC private data, the message after it).
struct CallEventForm {
    const char* name;      // the script's name
    uint16_t eventType;    // class 4 type, or 93 for a private message
    uint32_t privateType;  // 0 for a class 4 event
    std::vector<CallField> fields;  // the body after the monitor id, or the private message
    std::vector<AreaWord> area;
    uint32_t lcs;          // the usual local connection state
    const char* subject;   // the device field that names the party the event is about
};

const std::vector<CallEventForm>& CallEventForms();
// By script name; null when there is none.
const CallEventForm* FindCallEventForm(const std::string& name);
// The byte offset of a field: from the body's start (monitor id included) for a class 4
// event, from the OPC private data's start (type word included) for a private message;
// npos for a name the form lacks.
size_t FieldOffset(const CallEventForm& form, const std::string& field);
size_t FieldSize(const CallField& f);
// Bytes of the body (or private data) that the form's fields fill.
size_t FormSize(const CallEventForm& form);

// A party list entry of 144 bytes: the party's connection, then its static device.
struct PartyEntry {
    ConnectionID connection;
    ExtDevice device;
};
constexpr size_t kPartyEntrySize = 144;
// The entries one after the other, as they lie in the raw private data.
std::vector<uint8_t> WritePartyList(const std::vector<PartyEntry>& parties);

// The area of the queued and dequeued events: NumQueued at 40, NumSkillGroups at 44, then
// one (number word, SkillGroupID) pair per group from 48; the area holds twenty pairs.
constexpr uint32_t kQueueGroupsAt = 48;
constexpr size_t kAreaGroups = 20;

// OPC's call messages.
constexpr uint8_t kCallCreatedEvent = 22;
constexpr uint8_t kCallTerminatedEvent = 23;
constexpr uint8_t kCallDataUpdateEvent = 24;
constexpr uint8_t kCallReclassifiedEvent = 25;
constexpr uint8_t kCallDeactivatedEvent = 26;
constexpr uint8_t kCallReactivatedEvent = 27;
constexpr uint8_t kCallTypeChangedEvent = 111;

// One CTI client history entry: the client's signature and a time stamp.
struct HistoryEntry {
    std::string signature;
    uint32_t timestamp = 0;
};

// The data of a call created (22) or call data update (24).
struct CallDataMsg {
    uint32_t peripheralID = 5000;
    uint16_t peripheralType = 0;
    std::optional<int16_t> historyCount;  // the count word; unset: the number of entries
    uint16_t callType = 1;
    uint16_t disposition = 0;
    uint32_t campaignID = 0, queryRuleID = 0;
    uint32_t callID = 0;
    uint32_t srcType = 0, dstType = 0;
    uint32_t trunkGroup = 0;
    uint32_t routerKey[3] = {0, 0, 0};
    uint32_t hint = 0;
    // Data update only.
    uint16_t active = 1;
    uint16_t srcLcs = 0, dstLcs = 0;
    std::string srcAgentExt, dstAgentExt;
    // Source, destination, ANI, UserToUser, DNIS, CED, DialedNumber, CallWrapupData,
    // CustomerPhoneNumber, CustomerAccountNumber, then CallVariable1 to 10.
    std::string src, dst;
    std::string texts[8];
    std::string variables[10];
    std::vector<uint8_t> ecc;   // the BINDATA
    int64_t eccLength = -1;     // a length to state instead of ecc.size()
    std::vector<HistoryEntry> history;
};
// The names of `texts`, in their order on the wire.
extern const char* const kCallDataTextNames[8];
std::vector<uint8_t> WriteCallCreated(const CallDataMsg& m);
std::vector<uint8_t> WriteCallDataUpdate(const CallDataMsg& m);

// Deactivated (26), reactivated (27) and terminated (23) share one layout.
struct CallStateMsg {
    uint32_t peripheralID = 5000;
    uint32_t callID = 0;
    uint32_t devType = 0;
    uint32_t hint = 0;
    std::string device;
};
std::vector<uint8_t> WriteCallStateMsg(const CallStateMsg& m);

struct CallReclassifiedMsg {
    uint32_t peripheralID = 5000;
    uint32_t oldCallID = 0, newCallID = 0;
    uint32_t oldType = 0, newSrcType = 0, newDstType = 0;
    uint32_t hint = 0;
    std::string oldDevice, newSrc, newDst;
};
std::vector<uint8_t> WriteCallReclassified(const CallReclassifiedMsg& m);

struct CallTypeChangedMsg {
    uint32_t peripheralID = 5000;
    uint32_t callID = 0;
    uint32_t devType = 0;
    uint32_t callTypeID = 0;
    std::string device;
};
std::vector<uint8_t> WriteCallTypeChanged(const CallTypeChangedMsg& m);

// An ECC BINDATA: one scalar variable is its positive id and its NUL-ended value.
void AppendEccScalar(std::vector<uint8_t>& bindata, int32_t id, const std::string& value);

}  // namespace opcpeer
