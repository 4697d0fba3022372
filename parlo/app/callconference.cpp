// Conferences and transfers: OPC names the two calls the model tracks apart (the primary, where
// the controller or transferring party talked, and the consultation call) and lists the
// parties of the call that results. The two calls become one, the parties the model lacks are
// added, and the event goes out with both calls' identities.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ctimsg/basemsg.h"
#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/names.h"
#include "ctimsg/valuenames.h"
#include "nuvlib/ems.h"
#include "opcmsg/opclib.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/cstaeventbody.h"
#include "parlo/app/cstaintake.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/opclink/mdsio.h"

using cstaevent::Area;
using cstaevent::BodyWord;

namespace {

constexpr int32_t kNull = 0, kAlerting = 2, kConnect = 3, kHold = 4;
constexpr uint16_t kCallTypeAgentInside = 10, kCallTypeTransferIn = 4, kCallTypeConsultOffered = 13,
                   kCallTypeConference = 15;
constexpr uint32_t kNoCallID = 0xFFFFFFFF;
constexpr uint32_t kNoService = 0xFFFFFFFF;
// Each entry: the party's connection, then its static device.
constexpr uint32_t kEntryDeviceAt = ConnectionID::kWireSize;
// What the first private data can hold: six entries.
constexpr int32_t kMaxPartyEntries = static_cast<int32_t>(kRawPrivateDataRoom / cstabody::kPartyEntrySize);

struct PartyEntry {
    ConnectionID connection;
    CSTAExtendedDeviceID device;
};

// OPC's party list as read: `count` as the body gives it, and the entries when it is at least 1.
struct PartyList {
    int32_t count = 0;
    std::vector<PartyEntry> entries;
};

// Reads the list from the first private data. A count below 1 reads nothing (the handler uses
// the message's own connection). A list that does not lie wholly within the private data OPC
// sent is traced and refused: nothing of it is read.
bool ReadPartyList(const CSTAMessage& m, const char* handler, PartyList& list) {
    list.count = BodyWord(m, cstabody::kPartyCount);
    if (list.count < 1) return true;
    const auto offset = static_cast<uint32_t>(BodyWord(m, cstabody::kPartyListOffset));
    const uint32_t held = m.RawPrivateDataLength();
    const uint64_t end = uint64_t{offset} + uint64_t{static_cast<uint32_t>(list.count)} * cstabody::kPartyEntrySize;
    if (list.count > kMaxPartyEntries || end > held) {
        EMSTraceMessage("*** %s - Periph %d party list of %d entries at offset %u does not lie within the %u bytes "
                        "of private data ... ignored ***",
                        handler, static_cast<int>(m.PeripheralID()), list.count, offset, held);
        return false;
    }
    const uint8_t* block = m.Record().RawBlock();
    for (int32_t i = 0; i < list.count; ++i) {
        const uint8_t* entry = PrivateDataPointer(block, offset + static_cast<uint32_t>(i) * cstabody::kPartyEntrySize);
        PartyEntry party;
        party.connection = ConnectionID::Read(entry);
        party.device = ReadExtendedDeviceID(entry + kEntryDeviceAt);
        party.device.deviceID[sizeof party.device.deviceID - 1] = '\0';
        list.entries.push_back(party);
    }
    return true;
}

// The message's own connection (CallID, ConnectionDeviceIDType, string 2), standing in for an
// empty list's entry 0.
ConnectionID OwnConnection(const CSTAMessage& m) {
    ConnectionID id;
    id.callID = m.CallID();
    id.deviceIDType = static_cast<uint32_t>(static_cast<int32_t>(m.ConnectionDeviceIDType()));
    const std::string device = m.MainDeviceID();
    device.copy(id.deviceID, 63);
    return id;
}

// Entry 0: the list's first entry; for a count below 1 the message's own connection, traced
// with `format` (the count, the connection's text). Always a record of its own, never the
// received block.
ConnectionID EntryZero(const CSTAMessage& m, const PartyList& list, const CallEventFrame& frame, const char* format) {
    if (list.count >= 1) return list.entries[0].connection;
    EMSTraceMessage(format, list.count, frame.ConnectionText().c_str());
    return OwnConnection(m);
}

std::string Text(const ConnectionID& id) {
    std::string text;
    AppendConnectionIDText(text, id.callID, static_cast<int32_t>(id.deviceIDType), id.deviceID);
    return text;
}

Call* FindActiveCall(const CSTAMessage& m, const ConnectionID& id) {
    return Call::FindCall(m.PeripheralID(), static_cast<uint32_t>(id.callID), static_cast<int>(id.deviceIDType),
                          id.deviceID, 1);
}

// The newest active call of the CallID at any device.
Call* FindLastActiveCall(const CSTAMessage& m, int32_t callID) {
    return Call::FindLastCall(m.PeripheralID(), static_cast<uint32_t>(callID), -2, "", 1);
}

CTICSTAConnection* FindByID(Call* call, const ConnectionID& id, int selector) {
    return call->FindConnectionByDeviceID(static_cast<int>(id.deviceIDType), id.deviceID, selector, true);
}

// A device named by an ID that OPC gives as a plain static device.
CSTAExtendedDeviceID StaticDevice(const char* deviceID) {
    CSTAExtendedDeviceID id;
    std::memcpy(id.deviceID, deviceID, strnlen(deviceID, sizeof id.deviceID - 1));  // the rest stays NUL
    return id;
}

void SetLine(BaseMSG& msg, int32_t line, int32_t lineType) {
    msg.SetUSHORT(elementid::LineHandle, static_cast<uint16_t>(line));
    msg.SetUSHORT(elementid::LineTypeField, static_cast<uint16_t>(lineType));
}

// The texts and hints that tell the two handlers' parties apart: the added or transferred
// party (entry 0) and the other listed parties.
struct PartyTexts {
    const char* entryDummy;
    const char* entryHint;
    const char* entryDummyHint;
    const char* real;
    const char* dummy;
    const char* hint;
    const char* dummyHint;
};

const PartyTexts kConferenceTexts{"*** ProcessCallConferencedEvent: Adding dummy added party %s ***",
                                  "Conf:AddedParty",
                                  "Conf:AddedParty(dummy)",
                                  "*** ProcessCallConferencedEvent: Adding real conference party %s ***",
                                  "*** ProcessCallConferencedEvent: Adding dummy conference party %s ***",
                                  "Conf:PartyList",
                                  "Conf:PartyList(dummy)"};
const PartyTexts kTransferTexts{"*** ProcessCallTransferredEvent: Adding dummy transferred party %s ***",
                                "Transfer:transferredDev",
                                "Transfer:transferredDev(dummy)",
                                "*** ProcessCallTransferredEvent: Adding real transfer party %s ***",
                                "*** ProcessCallTransferredEvent: Adding dummy transfer party %s ***",
                                "Transfer:PartyList",
                                "Transfer:PartyList(dummy)"};

// The added or transferred party joins `call` in OPC's state: at its device when known and
// the call has no connection there, else without a device when the call lacks its ID. True
// when a party without a device was added.
bool AddEntryParty(CTICSTADevice* device, Call* call, int32_t lcs, const ConnectionID& entry0,
                   const PartyTexts& texts) {
    const auto type = static_cast<int32_t>(entry0.deviceIDType);
    if (device != nullptr) {
        if (call->FindConnection(device) == nullptr) {
            bool changed = false;
            (void)SetConnection(device, call, lcs, 2, type, entry0.deviceID, texts.entryHint, changed);
        }
        return false;
    }
    if (FindByID(call, entry0, 1) != nullptr) return false;
    EMSTraceMessage(texts.entryDummy, Text(entry0).c_str());
    (void)call->UpdateConnection(lcs, 2, type, entry0.deviceID, texts.entryDummyHint, true);
    return true;
}

// Entries 1 to count - 1: each party that neither call has yet joins the survivor, at its
// device when OPC provided one, else without a device. `first` is looked at before `second`.
// True when a party was added.
bool AddListedParties(CallEventFrame& frame, const PartyList& list, Call* first, Call* second, Call* survivor,
                      const PartyTexts& texts) {
    bool added = false;
    for (size_t i = 1; i < list.entries.size(); ++i) {
        ConnectionID connection = list.entries[i].connection;
        CallEventFrame::Sanitize(&connection, nullptr, nullptr);
        const CSTAExtendedDeviceID& party = list.entries[i].device;
        CTICSTADevice* device = party.deviceIDStatus == 0 ? frame.FindDevice(party, texts.hint) : nullptr;
        bool known = false;
        for (Call* call : {first, second}) {
            if (call == nullptr) continue;
            if ((device != nullptr && call->FindConnection(device) != nullptr) || FindByID(call, connection, 1) != nullptr)
                known = true;
        }
        if (known) continue;
        const int32_t type = static_cast<int32_t>(connection.deviceIDType);
        if (device != nullptr) {
            EMSTraceMessage(texts.real, Text(connection).c_str());
            bool changed = false;
            (void)SetConnection(device, survivor, kConnect, 2, type, connection.deviceID, texts.hint, changed);
        } else {
            EMSTraceMessage(texts.dummy, Text(connection).c_str());
            (void)survivor->UpdateConnection(kConnect, 2, type, connection.deviceID, texts.dummyHint, true);
        }
        added = true;
    }
    return added;
}

// What both events carry: the two old calls, the controlling (transferring) and the added
// (transferred) device, LCS and cause, and the area's line and skill group words.
struct PartyEventFields {
    ConnectionID primaryOld, secondaryOld;
    CSTAExtendedDeviceID first, second;
    int32_t lcs, cause;
    int32_t line, lineType, skillGroup, skillGroupID;
};

PartyEventFields ReadPartyEventFields(const CSTAMessage& m) {
    const uint8_t* body = m.Record().EventBody();
    return {ConnectionID::Read(body + cstabody::kMain),
            ConnectionID::Read(body + cstabody::kSecond),
            cstaevent::Device(m, cstabody::kThird),
            cstaevent::Device(m, cstabody::kFourth),
            BodyWord(m, cstabody::kPartyLCS),
            BodyWord(m, cstabody::kPartyCause),
            Area(m, 32),
            Area(m, 36),
            Area(m, 40),
            Area(m, 44)};
}

void SanitizePartyEventFields(PartyEventFields& f) {
    CallEventFrame::Sanitize(&f.primaryOld, &f.lcs, &f.cause);
    CallEventFrame::Sanitize(&f.secondaryOld, nullptr, nullptr);
    SanitizeLineType(f.lineType);
}

// The conferenced or transferred event with the elements of its two devices, completed and
// sent by `reporting` (with `other`) only while the server is active.
template <class Msg>
void SendPartyEvent(Call* reporting, Call* other, const PartyEventFields& f, uint32_t firstType, uint32_t firstID,
                    uint32_t secondType, uint32_t secondID, uint32_t callIDOverride, int32_t numParties) {
    if (MDSIO::IsServerActive() == 0) return;
    Msg msg;
    SetLine(msg, f.line, f.lineType);
    cstaevent::SetSkillGroup(msg, f.skillGroup, f.skillGroupID);
    CopyDeviceIDToMSG(f.first, msg, firstType, firstID);
    CopyDeviceIDToMSG(f.second, msg, secondType, secondID);
    cstaevent::SetStateAndCause(msg, f.lcs, f.cause);
    reporting->WritePriSecMSG(other, msg, callIDOverride, numParties);
}

void CheckPartyCount(Call* call, int32_t numParties, bool& error) {
    const int parlo = call->ActiveConnections();
    if (parlo == numParties) return;
    EMSTraceMessage("*** ProcessCallConferencedEvent: OPC has %d parties, Parlo has %d ***", numParties, parlo);
    error = true;
}

// The calls found, state-traced when `trace`; whether the handler goes on: not without a call,
// nor when both old connections name the same call.
bool GoesOn(const char* handler, const CSTAMessage& m, Call* primary, Call* secondary, const ConnectionID& primaryOld,
            const ConnectionID& secondaryOld, bool trace) {
    if (trace)
        for (Call* call : {primary, secondary})
            if (call != nullptr) call->TraceCallState();
    if (primary == nullptr && secondary == nullptr) return false;
    if (primary != secondary) return true;
    EMSTraceMessage("*** %s - Periph %d PrimaryCall(%s) == SecondaryCall(%s) ***", handler,
                    static_cast<int>(m.PeripheralID()), Text(primaryOld).c_str(), Text(secondaryOld).c_str());
    return false;
}

void Conclude(Call* call, const char* lastEvent, bool trace) {
    if (call == nullptr) return;
    call->SetLastEvent(lastEvent);
    if (trace) call->TraceCallState();
}

// The controller test of the merge that keeps the consultation call: the position of the
// first dot in the controller's ID must not be 0.
bool ControllerCheckPasses(const CSTAExtendedDeviceID& controller) { return controller.deviceID[0] != '.'; }

}  // namespace

// ---------------------------------------------------------------- conferenced

void CTIApplication::ProcessCallConferencedEvent(const CSTAMessage& m) {
    CallEventFrame frame(*this, m, "ProcessCallConferencedEvent");
    PartyEventFields fields = ReadPartyEventFields(m);
    auto& [primaryOld, secondaryOld, controller, addedParty, lcs, cause, line, lineType, skillGroup, skillGroupID] = fields;
    const int32_t numParties = Area(m, 48);
    if (frame.AreaTraceOn())
        EMSTraceMessage("                   Line=%d LineType=%s SkillGroup=%d(%d) NumParties=%d", line,
                        LineTypeName(lineType), skillGroup, skillGroupID, numParties);
    PartyList list;
    if (!ReadPartyList(m, "ProcessCallConferencedEvent", list)) return;
    SanitizePartyEventFields(fields);

    CTICSTADevice* controllerDevice = frame.FindDevice(controller, "conferenced->confController");
    CTICSTADevice* addedDevice = frame.FindDevice(addedParty, "conferenced->addedParty");

    bool error = false;
    const auto peripheral = static_cast<int>(m.PeripheralID());
    Call* primary = FindActiveCall(m, primaryOld);
    if (primary == nullptr) {
        EMSTraceMessage("*** ProcessCallConferencedEvent - Periph %d PrimaryCall(%s) not found ***", peripheral,
                        Text(primaryOld).c_str());
        error = true;
    }
    Call* secondary = FindActiveCall(m, secondaryOld);
    if (secondary == nullptr) secondary = FindLastActiveCall(m, secondaryOld.callID);
    if (secondary == nullptr) {
        EMSTraceMessage("*** ProcessCallConferencedEvent - Periph %d SecondaryCall(%s) not found ***", peripheral,
                        Text(secondaryOld).c_str());
        error = true;
    }
    const bool traceOn = IsCallstateTraceOn();
    if (!GoesOn("ProcessCallConferencedEvent", m, primary, secondary, primaryOld, secondaryOld, traceOn || error)) return;

    Call* survivor = primary != nullptr ? primary : secondary;
    uint16_t refType = survivor->GetCallConnectionDeviceIDType();
    std::string refID = survivor->GetCallConnectionDeviceID();
    const uint32_t ctiType = ConvertPeripheralType(survivor->m_PeripheralType);

    // These switches keep both calls and only tie them together.
    const bool joinOnly = ctiType == 1 || ctiType == 7;
    ConnectionID entry0;
    uint32_t newCallID = kNoCallID;
    if (joinOnly) {
        if (primary != nullptr) primary->Join(secondary);
    } else {
        entry0 = EntryZero(m, list, frame,
                           "*** ProcessCallConferencedEvent - conferenceConnections.count < 1 (%d), using %s ***");
        frame.Sanitize(&entry0, nullptr, nullptr);
        newCallID = static_cast<uint32_t>(entry0.callID);
    }

    // The controller talks again on the primary call.
    if (primary != nullptr) {
        CTICSTAConnection* controlling = nullptr;
        if (CTICSTADevice* common = primary->FindCommonDevice(secondary)) {
            controlling = primary->FindConnection(common);
        } else {
            if (controllerDevice != nullptr) controlling = primary->FindConnection(controllerDevice);
            if (controlling == nullptr)
                controlling = primary->FindConnectionByDeviceID(static_cast<int>(primaryOld.deviceIDType),
                                                                primaryOld.deviceID, 3, false);
        }
        if (controlling != nullptr && controlling->m_LocalConnectionState == kHold)
            controlling->SetState(kConnect, "Conf:primary");
    }

    if (!joinOnly) {
        Call* target = secondary != nullptr ? secondary : primary;
        if (AddEntryParty(addedDevice, target, lcs, entry0, kConferenceTexts)) error = true;
        if (AddListedParties(frame, list, primary, secondary, survivor, kConferenceTexts)) error = true;
    }

    SendPartyEvent<CallConferencedEventMSG>(survivor, primary != nullptr ? secondary : nullptr, fields,
                                            elementid::ControllerDeviceType, elementid::ControllerDeviceID,
                                            elementid::AddedPartyDeviceType, elementid::AddedPartyDeviceID, newCallID,
                                            numParties);

    if (!joinOnly) {
        if (primary == nullptr) {
            secondary->m_CallType = kCallTypeConference;
            CTICSTAConnection* added = FindByID(secondary, entry0, 1);
            CTICSTAConnection* other = secondary->FindOtherConnection(added);
            if (other != nullptr && !(static_cast<uint32_t>(other->m_OPCDeviceIDType) == primaryOld.deviceIDType &&
                                      std::strcmp(other->m_OPCDeviceID, primaryOld.deviceID) == 0))
                other->Reclassify(other->m_ConnectionType, secondary->m_CallID,
                                  static_cast<int32_t>(primaryOld.deviceIDType), primaryOld.deviceID);
            secondary->UpdateCallData(newCallID, -1, refType, refID);
            CheckPartyCount(secondary, numParties, error);
        } else if (secondary == nullptr) {
            primary->m_CallType = kCallTypeConference;
            primary->UpdateCallData(newCallID, -1, refType, refID);
        } else {
            primary->m_CallType = kCallTypeConference;
            Call* leftOver = nullptr;
            if (newCallID == secondary->m_CallID && (ctiType == 17 || ctiType == 20 || ctiType == 23)) {
                // The consultation call goes on as the conference.
                secondary->m_CallType = kCallTypeConference;
                CTICSTAConnection* held =
                    controllerDevice != nullptr ? secondary->FindConnection(controllerDevice) : nullptr;
                if (held != nullptr && ControllerCheckPasses(controller) && held->m_LocalConnectionState == kHold)
                    held->SetState(kConnect, "Conf:secondary");
                leftOver = primary->TransferConnections(secondary, newCallID, refType, refID);
                primary = nullptr;
                survivor = secondary;
            } else {
                leftOver = secondary->TransferConnections(primary, newCallID, refType, refID);
                secondary = nullptr;
                survivor = primary;
            }
            // Whatever was merged away is gone, released here or by the merge itself.
            FreeCall(leftOver, "CallConferenced");
            CheckPartyCount(survivor, numParties, error);
        }
    }

    const bool trace = traceOn || error;
    Conclude(primary, "conferenced/primary", trace);
    Conclude(secondary, "conferenced/secondary", trace);
}

// ---------------------------------------------------------------- transferred

namespace {

// One device of an event and the elements it goes in.
struct EventDevice {
    const CSTAExtendedDeviceID& id;
    uint32_t typeElement, idElement;
};

// An event of the call with the common fields of `connection`, `fill`'s fields, the device,
// the state and the cause, validated under `handler` and sent as the call's events are.
template <class Msg, class Fill>
void SendOnCall(const CTIApplication& app, const CSTAMessage& m, Call* call, const char* handler,
                const ConnectionID& connection, const EventDevice& device, int32_t lcs, int32_t cause, Fill fill) {
    CallEventFrame frame(app, m, handler);
    frame.UseCall(call);
    if (auto msg = frame.NewEvent<Msg>(connection)) {
        fill(*msg);
        CopyDeviceIDToMSG(device.id, *msg, device.typeElement, device.idElement);
        cstaevent::SetStateAndCause(*msg, lcs, cause);
        frame.Distribute(*msg, true, false);
    }
}

// The events of a primary call that OPC never reported and that a transfer made known: it was
// delivered, answered and put on hold, as the clients would have seen it.
void ReportCreatedPrimary(const CTIApplication& app, const CSTAMessage& m, Call* call, const ConnectionID& primaryOld,
                          const ConnectionID& entry0, int32_t line, int32_t lineType, int32_t cause) {
    const CSTAExtendedDeviceID primaryDevice = StaticDevice(primaryOld.deviceID);
    const CSTAExtendedDeviceID entryDevice = StaticDevice(entry0.deviceID);
    const auto callFields = [&](BaseMSG& msg) {
        msg.SetUINT(elementid::ConnectionCallID, static_cast<uint32_t>(entry0.callID));
        SetLine(msg, line, lineType);
        msg.SetUINT(elementid::ServiceNumber, kNoService);
        msg.SetUINT(elementid::ServiceID, kNoService);
        msg.SetUINT(elementid::TrunkNumber, 0);
        msg.SetUINT(elementid::TrunkGroupNumber, 0);
        cstaevent::SetSkillGroup(msg, -1, -1);
        CopyDeviceIDToMSG(primaryDevice, msg, elementid::CalledDeviceType, elementid::CalledDeviceID);
        CopyDeviceIDToMSG(primaryDevice, msg, elementid::LastRedirectDeviceType, elementid::LastRedirectDeviceID);
        CopyDeviceIDToMSG(entryDevice, msg, elementid::CallingDeviceType, elementid::CallingDeviceID);
    };
    SendOnCall<CallDeliveredEventMSG>(app, m, call, "ProcessCallDeliveredEvent", primaryOld,
                                      {primaryDevice, elementid::AlertingDeviceType, elementid::AlertingDeviceID},
                                      kAlerting, cause, [&](BaseMSG& msg) {
                                          callFields(msg);
                                          msg.SetUSHORT(elementid::NumNamedVariables, 0);
                                          msg.SetUSHORT(elementid::NumNamedArrays, 0);
                                      });
    SendOnCall<CallEstablishedEventMSG>(app, m, call, "ProcessCallEstablishedEvent", primaryOld,
                                        {primaryDevice, elementid::AnsweringDeviceType, elementid::AnsweringDeviceID},
                                        kConnect, cause, callFields);
    SendOnCall<CallHeldEventMSG>(app, m, call, "ProcessCallHeldEvent", primaryOld,
                                 {primaryDevice, elementid::HoldingDeviceType, elementid::HoldingDeviceID}, kHold,
                                 cause, [](BaseMSG&) {});
}

// The transferring party's connection on a call: at its device, else by OPC's ID of it.
CTICSTAConnection* TransferringConnection(Call* call, CTICSTADevice* device, const ConnectionID& old) {
    if (call == nullptr) return nullptr;
    if (device != nullptr)
        if (CTICSTAConnection* c = call->FindConnection(device)) return c;
    return call->FindConnectionByDeviceID(static_cast<int>(old.deviceIDType), old.deviceID, 3, false);
}

bool CreatesUnknownPrimary(int16_t peripheralType) { return peripheralType == 30 || peripheralType == 51; }

}  // namespace

void CTIApplication::ProcessCallTransferredEvent(const CSTAMessage& m) {
    CallEventFrame frame(*this, m, "ProcessCallTransferredEvent");
    PartyEventFields fields = ReadPartyEventFields(m);
    auto& [primaryOld, secondaryOld, transferring, transferred, lcs, cause, line, lineType, skillGroup, skillGroupID] = fields;
    if (frame.AreaTraceOn())
        EMSTraceMessage("                   Line=%d LineType=%s SkillGroup=%d(%d)", line, LineTypeName(lineType),
                        skillGroup, skillGroupID);
    PartyList list;
    if (!ReadPartyList(m, "ProcessCallTransferredEvent", list)) return;
    ConnectionID entry0 = EntryZero(
        m, list, frame, "*** ProcessCallTransferredEvent - transferredConnections.count < 1 (%d), using %s ***");
    SanitizePartyEventFields(fields);
    frame.Sanitize(&entry0, nullptr, nullptr);

    CTICSTADevice* transferringDevice = frame.FindDevice(transferring, "transferred->transferringDevice");
    CTICSTADevice* transferredDevice = frame.FindDevice(transferred, "transferred->transferredDevice");

    bool error = false;
    const auto peripheral = static_cast<int>(m.PeripheralID());
    const int32_t entry0Type = static_cast<int32_t>(entry0.deviceIDType);
    Call* primary = FindActiveCall(m, primaryOld);
    if (primary == nullptr) {
        EMSTraceMessage("*** ProcessCallTransferredEvent - Periph %d PriCall(%s) not found ***", peripheral,
                        Text(primaryOld).c_str());
        error = true;
        if (CreatesUnknownPrimary(m.PeripheralType())) {
            EMSTraceMessage("*** ProcessCallTransferredEvent - Created Periph %d PriCall(%s) ***", peripheral,
                            Text(primaryOld).c_str());
            primary = Call::Alloc(m.PeripheralID(), static_cast<uint32_t>(primaryOld.callID),
                                  static_cast<uint16_t>(primaryOld.deviceIDType), primaryOld.deviceID,
                                  m.PeripheralType(), kCallTypeAgentInside, m.Disposition(), 0, 0);
            const CSTAExtendedDeviceID source = StaticDevice(entry0.deviceID);
            const CSTAExtendedDeviceID destination = StaticDevice(primaryOld.deviceID);
            bool changed = false;
            if (CTICSTADevice* device = frame.FindDevice(source, "src"))
                (void)SetConnection(device, primary, kConnect, 1, entry0Type, entry0.deviceID, "", changed);
            if (CTICSTADevice* device = frame.FindDevice(destination, "dest"))
                (void)SetConnection(device, primary, kConnect, 2, static_cast<int32_t>(primaryOld.deviceIDType),
                                    primaryOld.deviceID, "", changed);
            ReportCreatedPrimary(*this, m, primary, primaryOld, entry0, line, lineType, cause);
        }
    }
    Call* secondary = FindActiveCall(m, secondaryOld);
    if (secondary == nullptr) secondary = FindLastActiveCall(m, secondaryOld.callID);
    const bool resultIsNew = entry0.callID != primaryOld.callID && entry0.callID != secondaryOld.callID;
    if (secondary == nullptr && resultIsNew) secondary = FindActiveCall(m, entry0);
    if (secondary == nullptr) {
        EMSTraceMessage("*** ProcessCallTransferredEvent - Periph %d SecondaryCall(%s) not found ***", peripheral,
                        Text(secondaryOld).c_str());
        if (resultIsNew)
            EMSTraceMessage("*** ProcessCallTransferredEvent - Periph %d ResultCall(%s) not found ***", peripheral,
                            Text(entry0).c_str());
        error = true;
    }
    const bool traceOn = IsCallstateTraceOn();
    if (!GoesOn("ProcessCallTransferredEvent", m, primary, secondary, primaryOld, secondaryOld, traceOn || error)) return;

    // The transferring party leaves both calls.
    CTICSTAConnection* primaryTransferring = nullptr;
    CTICSTAConnection* secondaryTransferring = nullptr;
    if (CTICSTADevice* common = primary != nullptr ? primary->FindCommonDevice(secondary) : nullptr) {
        primaryTransferring = primary->FindConnection(common);
        secondaryTransferring = secondary->FindConnection(common);
    } else {
        primaryTransferring = TransferringConnection(primary, transferringDevice, primaryOld);
        secondaryTransferring = TransferringConnection(secondary, transferringDevice, secondaryOld);
    }
    Call* survivor = secondary != nullptr ? secondary : primary;
    uint16_t refType = survivor->GetCallConnectionDeviceIDType();
    std::string refID = survivor->GetCallConnectionDeviceID();
    if (primaryTransferring != nullptr) primaryTransferring->SetState(kNull, "transfer primary");
    if (secondaryTransferring != nullptr) secondaryTransferring->SetState(kNull, "transfer secondary");

    if (AddEntryParty(transferredDevice, survivor, lcs, entry0, kTransferTexts)) error = true;
    if (AddListedParties(frame, list, secondary, primary, survivor, kTransferTexts)) error = true;

    SendPartyEvent<CallTransferredEventMSG>(primary != nullptr ? primary : secondary,
                                            primary != nullptr ? secondary : nullptr, fields,
                                            elementid::TransferringDeviceType, elementid::TransferringDeviceID,
                                            elementid::TransferredDeviceType, elementid::TransferredDeviceID,
                                            static_cast<uint32_t>(entry0.callID), 0);

    // The event told the transferring party's monitors; its connections go now.
    if (primaryTransferring != nullptr && primary->HasConnection(primaryTransferring))
        CTICSTAConnection::Free(primaryTransferring);
    if (secondaryTransferring != nullptr && secondary->HasConnection(secondaryTransferring))
        CTICSTAConnection::Free(secondaryTransferring);

    if (secondary != nullptr)
        secondary->m_CallType = lcs == kConnect || lcs == kHold ? kCallTypeConsultOffered : kCallTypeTransferIn;

    Call* result = nullptr;
    Call* leftOver = nullptr;
    auto newCallID = static_cast<uint32_t>(entry0.callID);
    if (primary != nullptr) {
        if (newCallID == kNoCallID && CreatesUnknownPrimary(m.PeripheralType())) newCallID = primary->m_CallID;
        if (secondary != nullptr) {
            leftOver = primary->TransferConnections(secondary, newCallID, refType, refID);
            result = secondary;
        } else {
            primary->UpdateCallData(newCallID, -1, refType, refID);
            result = primary;
        }
    } else {
        secondary->UpdateCallData(newCallID, -1, refType, refID);
        result = secondary;
    }

    const auto peripheralID = static_cast<int32_t>(m.PeripheralID());
    SetCallDestAgent(peripheralID, transferred, result);
    UpdateAgentLineForDevice(peripheralID, transferred, static_cast<int32_t>(newCallID), entry0Type, entry0.deviceID,
                             line, lineType);
    result->NotifyReferenceConnectionUpdate(refType, refID);

    const bool trace = traceOn || error;
    Conclude(leftOver, "transferred/primary", trace);
    Conclude(result, "transferred/result", trace);
}
