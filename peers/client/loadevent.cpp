/*
 * Builds the fan-out CALL_DELIVERED_EVENT and writes, finds and rewrites the send-time stamp it
 * carries in raw bytes. A stamp is "@@", 16 lower-case hex digits of the time in nanoseconds and
 * "-", padded with 'v' to 40 characters and put in CallVariable1. FindStampOffset and FindStamp
 * locate and read it in any frame; WriteStamp rewrites its digits in place without changing
 * lengths; GroupByEvent and StampEvent use these to cut saved frames into events and give them new
 * stamps.
 */
#include "peers/client/loadevent.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ctimsg/eccdefs.h"
#include "ctimsg/element.h"
#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"

namespace parloload {
namespace {

constexpr char kMarker[] = "@@";
// Sixteen hex digits hold all 64 bits of the stamp.
constexpr size_t kStampDigits = 16;
constexpr int kVariables = 10;

// Stamp 0x1234 gives "@@0000000000001234-" (19 characters), then 'v' up to 40, so every stamp text
// has the same length.
std::string StampText(int64_t stampNs) {
    char text[48];
    std::snprintf(text, sizeof text, "@@%016llx-", static_cast<unsigned long long>(stampNs));
    std::string out(text);
    out.resize(40, 'v');
    return out;
}

// Only lower-case digits count, so an upper-case run is not taken for a stamp.
int HexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Defines IDs 9001 to 9010 named user.load.var1 to user.load.var10, each of length 40; the results
// are ignored.
void DefineFanoutVariables() {
    for (int i = 1; i <= kVariables; ++i)
        (void)AddECCVariableDefinition(9000 + i, "user.load.var" + std::to_string(i), 40, 0, 0);
}

// Required elements not yet present are first set to 0 so the message can validate, then the real
// fields are set over them.
BaseMSGPtr MakeFanoutEvent(int64_t stampNs) {
    auto msg = std::make_unique<CallDeliveredEventMSG>(false, false);
    for (BaseElement* e = msg->GetFirstElement(); e != nullptr; e = e->GetNext())
        if (e->IsRequired() && !e->IsPresent()) (void)WriteNumberValue(e, 0);
    msg->SetUINT(elementid::MonitorID, 0);
    msg->SetUINT(elementid::CTIPeripheralID, 5000);
    msg->SetUSHORT(elementid::EventCause, 0xFFFF);
    msg->SetUINT(elementid::ConnectionCallID, 1234567);
    msg->SetSTRING(elementid::ConnectionDeviceID, "1000001");
    msg->SetSTRING(elementid::AlertingDeviceID, "1000001");
    msg->SetSTRING(elementid::CallingDeviceID, "5550100200");
    msg->SetSTRING(elementid::CalledDeviceID, "8005551234");
    msg->SetSTRING(elementid::LastRedirectDeviceID, "8005551234");
    msg->SetSTRING(elementid::ANIField, "5550100200");
    msg->SetSTRING(elementid::DNISField, "1234");
    msg->SetSTRING(elementid::DialedNumberField, "8005551234");
    msg->SetSTRING(elementid::CEDField, "42");
    // Call variables 2 to 10 get fixed text; variable 1 is left to StampFanoutEvent for the stamp.
    for (int n = 2; n <= kVariables; ++n)
        msg->SetSTRING(elementid::CallVariable1 + static_cast<uint32_t>(n - 1),
                       "call variable " + std::to_string(n) + " of the load event....");
    msg->SetSTRING(elementid::CallWrapupData, "wrap-up");
    for (int i = 1; i <= kVariables; ++i)
        (void)msg->SetECC(elementid::ExpandedCallContxt, "user.load.var" + std::to_string(i),
                          "value " + std::to_string(i) + " of the expanded context");
    // The count matches the ten ECC values set just above.
    msg->SetUSHORT(elementid::NumNamedVariables, kVariables);
    msg->SetUSHORT(elementid::NumNamedArrays, 0);
    StampFanoutEvent(*msg, stampNs);
    return msg;
}

void StampFanoutEvent(BaseMSG& event, int64_t stampNs) {
    // Replaces CallVariable1 with a text of the same length, so the event's size does not change
    // between stamps.
    event.SetSTRING(elementid::CallVariable1, StampText(stampNs));
    (void)event.ValidateToSend(24);
}

// Searches only positions where a whole marker and 16 digits fit, so no read goes past data +
// length; with length 18 only offset 0 is tried.
int64_t FindStampOffset(const uint8_t* data, size_t length) {
    const size_t need = 2 + kStampDigits;
    size_t i = 0;
    while (i + need <= length) {
        // memchr jumps to the next '@' within the range where a stamp could start.
        const void* at = std::memchr(data + i, kMarker[0], length - need + 1 - i);
        if (at == nullptr) return -1;
        i = static_cast<size_t>(static_cast<const uint8_t*>(at) - data);
        if (data[i + 1] == kMarker[1]) {
            size_t j = 0;
            while (j < kStampDigits && HexDigit(data[i + 2 + j]) >= 0) ++j;
            if (j == kStampDigits) return static_cast<int64_t>(i);
        }
        // A failed '@' is stepped past, so "@@@" followed by digits is found at the second '@'.
        ++i;
    }
    return -1;
}

// Reads the digits found by FindStampOffset, most significant first.
int64_t FindStamp(const uint8_t* data, size_t length) {
    const int64_t at = FindStampOffset(data, length);
    if (at < 0) return -1;
    uint64_t value = 0;
    for (size_t j = 0; j < kStampDigits; ++j)
        value = (value << 4) | static_cast<uint64_t>(HexDigit(data[static_cast<size_t>(at) + 2 + j]));
    return static_cast<int64_t>(value);
}

// Does nothing when the digits would run past the end; the marker itself is not checked.
void WriteStamp(std::vector<uint8_t>& bytes, size_t offset, int64_t stampNs) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (offset + 2 + kStampDigits > bytes.size()) return;
    uint64_t value = static_cast<uint64_t>(stampNs);
    // Fills the digits from the last one back, taking four bits of the value each time.
    for (size_t j = kStampDigits; j-- > 0; value >>= 4) bytes[offset + 2 + j] = static_cast<uint8_t>(kHex[value & 0xF]);
}

// Frames A (no stamp), B and C (stamp 5), D (no stamp), E (stamp 7) give the events A, B, C and D,
// E: unstamped frames join the event of the stamp after them.
std::vector<EventFrames> GroupByEvent(const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<EventFrames> events;
    EventFrames current;
    int64_t currentStamp = -1;
    for (const std::vector<uint8_t>& bytes : frames) {
        SavedFrame f{bytes, FindStampOffset(bytes.data(), bytes.size())};
        const int64_t stamp = f.stampAt >= 0 ? FindStamp(bytes.data(), bytes.size()) : -1;
        // A new event begins with the first frame after a stamped one that does not carry
        // that same stamp.
        if (currentStamp >= 0 && stamp != currentStamp) {
            events.push_back(std::move(current));
            current.clear();
            currentStamp = -1;
        }
        if (stamp >= 0) currentStamp = stamp;
        current.push_back(std::move(f));
    }
    // Trailing unstamped frames join the last event; when there is none, all the frames make one
    // event.
    if (!current.empty()) {
        if (currentStamp < 0 && !events.empty())
            events.back().insert(events.back().end(), current.begin(), current.end());
        else
            events.push_back(std::move(current));
    }
    return events;
}

// Unstamped frames are left as they are.
void StampEvent(EventFrames& event, int64_t stampNs) {
    for (SavedFrame& f : event)
        if (f.stampAt >= 0) WriteStamp(f.bytes, static_cast<size_t>(f.stampAt), stampNs);
}

// Index 12 of type 3 gives "012-3.bin".
std::string SavedFrameName(int index, uint32_t type) {
    char name[48];
    std::snprintf(name, sizeof name, "%03d-%u.bin", index, type);
    return name;
}

}  // namespace parloload
