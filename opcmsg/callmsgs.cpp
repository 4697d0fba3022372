/*
 * Decodes OPC's call message bodies into the structs of callmsgs.h. Each parser resets `*out`,
 * takes its fixed part through an OPCBodyCursor and reads little-endian words from it. It then
 * reads strings, call variables, the ECC block and history entries in wire order into a local
 * struct. That struct is moved into `*out` only after every read has fitted. The two call data
 * messages share the head, router call key, string and tail helpers below, though the rest of
 * their fixed parts are laid out differently.
 */
#include "opcmsg/callmsgs.h"

#include <utility>

#include "platform/byteorder.h"

using plat::LoadLE16;
using plat::LoadLE32;

namespace {

// Each size is the end of the last field read: CTIHint at 52 + 4 = 56, the update's
// DestConnectionState at 56 + 2 = 58 rounded up to 60, CTIHint at 16 + 4 = 20 and at 28 + 4 = 32,
// and CallTypeID at 12 + 4 = 16.
constexpr size_t kCallCreatedFixed = 56;
constexpr size_t kCallDataUpdateFixed = 60;
constexpr size_t kCallStateFixed = 20;
constexpr size_t kCallReclassifiedFixed = 32;
constexpr size_t kCallTypeChangedFixed = 16;

// Reinterprets the unsigned 16-bit value, so 0xFFFF reads as -1; used for the history count and
// the connection states, which may be negative.
int16_t GetI16(const uint8_t* p) { return static_cast<int16_t>(LoadLE16(p)); }

// A device ID or extension string, cut to kOPCCallDeviceIDLength characters.
bool DeviceString(OPCBodyCursor& c, std::string* out) {
    if (!c.String(out, "string")) return false;
    if (out->size() > kOPCCallDeviceIDLength) out->resize(kOPCCallDeviceIDLength);
    return true;
}

// The fields at offsets 0 to 19, laid out alike in both call data messages.
void ReadCallDataHead(const uint8_t* f, OPCCallData* d) {
    d->PeripheralID = LoadLE32(f);
    d->PeripheralType = LoadLE16(f + 4);
    d->NumCTIClients = GetI16(f + 6);
    d->CallType = LoadLE16(f + 8);
    d->CalledPartyDisposition = LoadLE16(f + 10);
    d->CampaignID = LoadLE32(f + 12);
    d->QueryRuleID = LoadLE32(f + 16);
}

// Reads three words from `p` to `p` + 11; both callers pass `f` + 40, which stays inside their
// fixed parts.
void ReadRouterCallKey(const uint8_t* p, OPCCallData* d) {
    d->RouterCallKeyDay = LoadLE32(p);
    d->RouterCallKeyCallID = LoadLE32(p + 4);
    d->RouterCallKeySequenceNum = LoadLE32(p + 8);
}

// The ten texts and ten call variables that open the strings of both call data messages.
void ReadCallDataStrings(OPCBodyCursor& c, OPCCallData* d) {
    // The order must match the wire. On the first refused string the rest stay empty, and the
    // caller discards `r` because the cursor's result fails.
    if (!DeviceString(c, &d->SrcDeviceID) || !DeviceString(c, &d->DestDeviceID)) return;
    for (std::string* s : {&d->ANI, &d->UserToUser, &d->DNIS, &d->CED, &d->DialedNumber,
                           &d->CallWrapupData, &d->CustomerPhoneNumber, &d->CustomerAccountNumber})
        if (!c.String(s, "string")) return;
    for (size_t i = 0; i < kOPCCallVariables; ++i) {
        std::string& v = d->CallVariable[i];
        if (!c.String(&v, "call variable", static_cast<int>(i))) return;
        // Cuts to 40 characters, so a 50-character variable keeps its first 40.
        if (v.size() > kOPCCallVariableLength) v.resize(kOPCCallVariableLength);
    }
}

// The ECC block and the history entries that end both call data messages. Every announced
// entry must be there; only the first kOPCCallMaxHistory are kept.
void ReadCallDataTail(OPCBodyCursor& c, OPCCallData* d) {
    if (!c.ECC(&d->ECC, kOPCCallMaxECCLength, "ECC block")) return;
    // A negative count reads as none. For 20 announced entries, room is reserved for 16, all 20
    // signature and stamp pairs are read so that a short body is still refused, and only the first
    // 16 are kept.
    const size_t count = d->NumCTIClients > 0 ? static_cast<size_t>(d->NumCTIClients) : 0;
    d->History.reserve(count < kOPCCallMaxHistory ? count : kOPCCallMaxHistory);
    for (size_t i = 0; i < count; ++i) {
        const int index = static_cast<int>(i);
        OPCCallHistoryEntry entry;
        if (!c.String(&entry.CTIClientSignature, "history signature", index)) return;
        const uint8_t* stamp = c.Take(4, "history time stamp", index);
        if (!stamp) return;
        entry.CTIClientTimestamp = LoadLE32(stamp);
        if (d->History.size() < kOPCCallMaxHistory) d->History.push_back(std::move(entry));
    }
}

}  // namespace

// A body shorter than 56 bytes returns at once, with `*out` still default.
OPCBodyResult ParseCallCreatedEvent(const uint8_t* body, size_t length, OPCCallCreatedEvent* out) {
    *out = OPCCallCreatedEvent();
    OPCBodyCursor c(body, length);
    const uint8_t* f = c.Take(kCallCreatedFixed, "fixed part");
    if (!f) return c.Result();
    OPCCallCreatedEvent r;
    ReadCallDataHead(f, &r);
    // 20: a word the server does not read.
    r.ConnectionCallID = LoadLE32(f + 24);
    // The device ID types sit at 28 and 32 and TrunkGroup at 36 here; the data update event places
    // them elsewhere.
    r.SrcDeviceIDType = LoadLE32(f + 28);
    r.DestDeviceIDType = LoadLE32(f + 32);
    r.TrunkGroup = LoadLE32(f + 36);
    ReadRouterCallKey(f + 40, &r);
    r.CTIHint = LoadLE32(f + 52);
    ReadCallDataStrings(c, &r);
    ReadCallDataTail(c, &r);
    if (c.Result()) *out = std::move(r);
    return c.Result();
}

OPCBodyResult ParseCallDataUpdateEvent(const uint8_t* body, size_t length,
                                       OPCCallDataUpdateEvent* out) {
    *out = OPCCallDataUpdateEvent();
    OPCBodyCursor c(body, length);
    const uint8_t* f = c.Take(kCallDataUpdateFixed, "fixed part");
    if (!f) return c.Result();
    OPCCallDataUpdateEvent r;
    ReadCallDataHead(f, &r);
    // Only the head (0 to 19) and the router call key (40 to 51) line up with the created event.
    // ConnectionCallID is at 20 rather than 24, TrunkGroup at 24 rather than 36, and the device ID
    // types at 32 and 36.
    r.ConnectionCallID = LoadLE32(f + 20);
    r.TrunkGroup = LoadLE32(f + 24);
    // Active is 16 bits at 28; bytes 30 and 31 are not read.
    r.Active = LoadLE16(f + 28);
    r.SrcDeviceIDType = LoadLE32(f + 32);
    r.DestDeviceIDType = LoadLE32(f + 36);
    ReadRouterCallKey(f + 40, &r);
    // CTIHint is 16 bits here, but a 32-bit word at the same offset in the created event.
    r.CTIHint = LoadLE16(f + 52);
    r.SrcConnectionState = GetI16(f + 54);
    r.DestConnectionState = GetI16(f + 56);
    // The agent extensions lie between the call variables and the ECC block. Their results are
    // ignored because `c.Result()` is checked before `r` is copied.
    ReadCallDataStrings(c, &r);
    (void)DeviceString(c, &r.SrcAgentExtension);
    (void)DeviceString(c, &r.DestAgentExtension);
    ReadCallDataTail(c, &r);
    if (c.Result()) *out = std::move(r);
    return c.Result();
}

OPCBodyResult ParseCallStateEvent(const uint8_t* body, size_t length, OPCCallStateEvent* out) {
    *out = OPCCallStateEvent();
    OPCBodyCursor c(body, length);
    const uint8_t* f = c.Take(kCallStateFixed, "fixed part");
    OPCCallStateEvent r;
    // The fixed part and the device ID are both checked before any field is decoded, so a refused
    // body leaves `*out` default. The word at offset 4 is skipped.
    if (!f || !DeviceString(c, &r.ConnectionDeviceID)) return c.Result();
    r.PeripheralID = LoadLE32(f);
    // 4: a word the server does not read.
    r.ConnectionCallID = LoadLE32(f + 8);
    r.ConnectionDeviceIDType = LoadLE32(f + 12);
    r.CTIHint = LoadLE32(f + 16);
    *out = std::move(r);
    return c.Result();
}

OPCBodyResult ParseCallReclassifiedEvent(const uint8_t* body, size_t length,
                                         OPCCallReclassifiedEvent* out) {
    *out = OPCCallReclassifiedEvent();
    OPCBodyCursor c(body, length);
    const uint8_t* f = c.Take(kCallReclassifiedFixed, "fixed part");
    if (!f) return c.Result();
    OPCCallReclassifiedEvent r;
    r.PeripheralID = LoadLE32(f);
    // 4: a word the server does not read.
    r.OldConnectionCallID = LoadLE32(f + 8);
    r.NewConnectionCallID = LoadLE32(f + 12);
    r.OldDeviceIDType = LoadLE32(f + 16);
    r.NewSrcDeviceIDType = LoadLE32(f + 20);
    r.NewDestDeviceIDType = LoadLE32(f + 24);
    r.CTIHint = LoadLE32(f + 28);
    // Reads the old ID, then the new source and destination IDs; any refusal returns before `r`
    // reaches `*out`.
    for (std::string* s : {&r.OldDeviceID, &r.NewSrcDeviceID, &r.NewDestDeviceID})
        if (!DeviceString(c, s)) return c.Result();
    *out = std::move(r);
    return c.Result();
}

OPCBodyResult ParseCallTypeChangedEvent(const uint8_t* body, size_t length,
                                        OPCCallTypeChangedEvent* out) {
    *out = OPCCallTypeChangedEvent();
    OPCBodyCursor c(body, length);
    const uint8_t* f = c.Take(kCallTypeChangedFixed, "fixed part");
    OPCCallTypeChangedEvent r;
    // Decodes the fixed part only once the device ID after it has also fitted.
    if (!f || !DeviceString(c, &r.ConnectionDeviceID)) return c.Result();
    r.PeripheralID = LoadLE32(f);
    r.ConnectionCallID = LoadLE32(f + 4);
    r.ConnectionDeviceIDType = LoadLE32(f + 8);
    r.CallTypeID = LoadLE32(f + 12);
    *out = std::move(r);
    return c.Result();
}
