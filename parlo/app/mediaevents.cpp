// Media at a device and network recordings of a call: OPC's RTP started and stopped private
// messages, reported with the agent at the device so that recording clients can fork the
// stream, and the recorder's progress on a call. None of them changes a call or connection.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "ctimsg/basemsg.h"
#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/valuenames.h"
#include "nuvlib/ems.h"
#include "opcmsg/cstaeventpd.h"
#include "parlo/app/cstaeventbody.h"
#include "parlo/app/cstaintake.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/validate.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/session/session.h"
#include "platform/byteorder.h"

namespace {

// The RTP private messages, from their start (after the private type word).
namespace rtp {
constexpr uint32_t kDevice = 0;  // extended device ID
constexpr uint32_t kClientPort = 72;
constexpr uint32_t kClientAddress = 76, kClientAddressSize = 64;
constexpr uint32_t kDirection = 140;
// RTP started
constexpr uint32_t kRTPType = 144, kBitRate = 148, kEchoCancellation = 152, kPacketSize = 156,
                   kPayloadType = 160, kStartedCallID = 164, kStartedSize = 168;
// RTP stopped
constexpr uint32_t kStoppedCallID = 144, kStoppedSize = 148;
}  // namespace rtp

int32_t Word(const uint8_t* data, uint32_t offset) { return static_cast<int32_t>(plat::LoadLE32(data + offset)); }

// One RTP private message as both handlers read it; the started-only fields stay 0 for stopped.
struct RTPFields {
    CSTAExtendedDeviceID device;
    int32_t clientPort = 0;
    char clientAddress[rtp::kClientAddressSize] = {};  // cut to 63 characters
    int32_t direction = 0;
    int32_t rtpType = 0, bitRate = 0, echoCancellation = 0, packetSize = 0, payloadType = 0;
    int32_t callID = 0;
};

RTPFields ReadRTP(const uint8_t* data, bool started) {
    RTPFields f;
    f.device = ReadExtendedDeviceID(data + rtp::kDevice);
    f.device.deviceID[sizeof f.device.deviceID - 1] = '\0';
    f.clientPort = Word(data, rtp::kClientPort);
    std::memcpy(f.clientAddress, data + rtp::kClientAddress, sizeof f.clientAddress - 1);
    f.direction = Word(data, rtp::kDirection);
    if (started) {
        f.rtpType = Word(data, rtp::kRTPType);
        f.bitRate = Word(data, rtp::kBitRate);
        f.echoCancellation = Word(data, rtp::kEchoCancellation);
        f.packetSize = Word(data, rtp::kPacketSize);
        f.payloadType = Word(data, rtp::kPayloadType);
        f.callID = Word(data, rtp::kStartedCallID);
    } else {
        f.callID = Word(data, rtp::kStoppedCallID);
    }
    return f;
}

// What the two RTP handlers differ in.
struct RTPSide {
    const char* handler;
    const char* hint;
    const char* notFound;
    uint32_t size;
    bool started;
};

constexpr RTPSide kStarted{"ProcessRTPStartedInd", "rtpStartedInd",
                           "*** ProcessRTPStartedInd - AgentDevice not found ***", rtp::kStartedSize, true};
constexpr RTPSide kStopped{"ProcessRTPStoppedInd", "rtpStoppedInd",
                           "*** ProcessRTPStoppedInd - AgentDevice not found ***", rtp::kStoppedSize, false};

void TraceRTP(const CSTAMessage& m, const RTPFields& f, bool started) {
    if (started)
        EMSTraceMessage("CSTA_PRIVATE (RTP_STARTED_IND) - (PID)=%d DeviceID=%s DeviceType=%dCallID=%d ClientPort=%d "
                        "ClientAddress=%sDirection=%s RTPType=%s BitRate=%d EchoCancellation=%d PacketSize=%d "
                        "PayloadType=%d",
                        static_cast<int>(m.PeripheralID()), f.device.deviceID, f.device.deviceIDType, f.callID,
                        f.clientPort, f.clientAddress, RTPDirectionName(f.direction), RTPTypeName(f.rtpType),
                        f.bitRate, f.echoCancellation, f.packetSize, f.payloadType);
    else
        EMSTraceMessage("CSTA_PRIVATE (RTP_STOPPED_IND) - (PID)=%d DeviceID=%s DeviceType=%dCallID=%d ClientPort=%d "
                        "ClientAddress=%s Direction=%s",
                        static_cast<int>(m.PeripheralID()), f.device.deviceID, f.device.deviceIDType, f.callID,
                        f.clientPort, f.clientAddress, RTPDirectionName(f.direction));
}

template <class Msg>
void ReportRTP(const CTIApplication& app, const CSTAMessage& m, const uint8_t* data, uint32_t length,
               const RTPSide& side) {
    // Every field lies at a fixed offset: a short message would report bytes OPC never sent.
    if (length < side.size) {
        EMSTraceMessage("*** %s - private message of %u bytes, %u expected ... ignored ***", side.handler, length,
                        side.size);
        return;
    }
    const RTPFields f = ReadRTP(data, side.started);
    if (app.IsCallstateTraceOn() || (EMSGetTraceMask() & tracebit::TR_PROC_4) != 0) TraceRTP(m, f, side.started);

    CallEventFrame frame(app, m, side.handler);
    CTICSTADevice* device = frame.FindDevice(f.device, side.hint);
    std::optional<std::string> agentID, agentExtension;
    std::string instrument = f.device.deviceID;
    if (device == nullptr) {
        EMSTraceMessage("%s", side.notFound);
    } else {
        model::ServerLockGuard guard(model::ServerLock());
        if (const Agent* agent = device->GetAgent()) {
            agentID = agent->GetAgentID();
            agentExtension = agent->m_Extension;
            instrument = agent->GetInstrumentNumber();
        }
    }
    if (MDSIO::IsServerActive() == 0) return;

    Msg msg;
    msg.SetUINT(elementid::MonitorID, 0);
    msg.SetUINT(elementid::CTIPeripheralID, m.PeripheralID());
    msg.SetUINT(elementid::ClientPort, static_cast<uint32_t>(f.clientPort));
    msg.SetSTRINGMax(elementid::ClientAddress, f.clientAddress);
    msg.SetUSHORT(elementid::RTPDirection, static_cast<uint16_t>(f.direction));
    if (side.started) {
        msg.SetUSHORT(elementid::RTPType, static_cast<uint16_t>(f.rtpType));
        msg.SetUINT(elementid::BitRate, static_cast<uint32_t>(f.bitRate));
        msg.SetUSHORT(elementid::EchoCancellation, static_cast<uint16_t>(f.echoCancellation));
        msg.SetUINT(elementid::PacketSize, static_cast<uint32_t>(f.packetSize));
        msg.SetUSHORT(elementid::PayloadType, static_cast<uint16_t>(f.payloadType));
    }
    msg.SetUSHORT(elementid::ConnectionDeviceIDType, static_cast<uint16_t>(f.device.deviceIDType));
    msg.SetSTRINGMax(elementid::ConnectionDeviceID, f.device.deviceID);
    msg.SetUINT(elementid::ConnectionCallID, static_cast<uint32_t>(f.callID));
    if (agentID) msg.SetSTRINGMax(elementid::AgentID, *agentID);
    if (agentExtension) msg.SetSTRINGMax(elementid::AgentExtension, *agentExtension);
    if (!instrument.empty()) msg.SetSTRINGMax(elementid::AgentInstrument, instrument);
    if (!ValidateMessage(side.handler, msg)) return;
    (void)SessionProtocol::WriteMSG(f.device.deviceID, static_cast<int32_t>(m.PeripheralID()), msg,
                                    SessionProtocol::DistributeAllEvents);
    if (device != nullptr) device->WriteMSG(msg, nullptr);
}

// What the four recording handlers differ in.
struct RecordingSide {
    const char* handler;
    const char* notFound;
    bool anyCall;  // ended and failed also find cleared and deactivated calls
};

constexpr int kActiveCalls = 1, kAnyCall = 0;

// The recording event's call and its recording device (made when unknown, as OPC names it);
// the event's fields MonitorID to RecordingDeviceID, or null: no call (traced), or the server
// not active. `frame` keeps the call for Distribute.
template <class Msg>
std::unique_ptr<Msg> NewRecordingEvent(CallEventFrame& frame, const CSTAMessage& m, const RecordingSide& side,
                                       CSTAExtendedDeviceID* recordingDevice) {
    ConnectionID recording = cstaevent::MainConnection(m);
    CallEventFrame::Sanitize(&recording, nullptr, nullptr);
    *recordingDevice = cstaevent::Device(m, cstabody::kSecond);
    (void)frame.FindDevice(*recordingDevice, "recording->recordingDevice");

    const std::string deviceID = m.MainDeviceID();
    const auto callID = static_cast<uint32_t>(m.CallID());
    Call* call = Call::FindCall(m.PeripheralID(), callID, m.ConnectionDeviceIDType(), deviceID.c_str(), kActiveCalls);
    if (call == nullptr && side.anyCall)
        call = Call::FindCall(m.PeripheralID(), callID, m.ConnectionDeviceIDType(), deviceID.c_str(), kAnyCall);
    if (call == nullptr) {
        EMSTraceMessage(side.notFound, static_cast<int>(m.PeripheralID()), frame.ConnectionText().c_str());
        return nullptr;
    }
    frame.UseCall(call);
    if (MDSIO::IsServerActive() == 0) return nullptr;
    auto msg = std::make_unique<Msg>();
    msg->SetUINT(elementid::MonitorID, 0);
    msg->SetUINT(elementid::CTIPeripheralID, call->m_PeripheralID);
    msg->SetUINT(elementid::ConnectionCallID, call->m_CallID);
    CopyConnectionIDToMSG(recording, *msg, elementid::ConnectionDeviceIDType, elementid::ConnectionDeviceID);
    return msg;
}

// A recorder value the private data leaves out (or never carried) goes as 0 where the event
// requires the field.
uint16_t Required(int32_t value) {
    return value == CSTARecordingTargetInfoEvent_PD::kNoValue ? 0 : static_cast<uint16_t>(value);
}

void SetOptional(BaseMSG& msg, uint32_t element, int32_t value) {
    if (value != CSTARecordingTargetInfoEvent_PD::kNoValue) msg.SetUSHORT(element, static_cast<uint16_t>(value));
}

void SetOptional(BaseMSG& msg, uint32_t element, const std::string& text) {
    if (!text.empty()) msg.SetSTRINGMax(element, text);
}

// The recorder's fields of the target-info event. Without private data the fields the event
// requires go as 0 and empty texts, and no other recorder field goes.
void SetRecorderFields(BaseMSG& msg, const CSTARecordingTargetInfoEvent_PD* r) {
    msg.SetUSHORT(elementid::RecordingType, r != nullptr ? Required(r->RecordingType) : 0);
    msg.SetUSHORT(elementid::MediaForkingDeviceType, r != nullptr ? Required(r->MediaForkingDeviceType) : 0);
    static const std::string kEmpty;
    msg.SetSTRINGMax(elementid::RecorderAddress, r != nullptr ? r->RecorderAddress : kEmpty);
    msg.SetSTRINGMax(elementid::TerminalName, r != nullptr ? r->TerminalName : kEmpty);
    msg.SetSTRINGMax(elementid::MediaForkingDeviceName, r != nullptr ? r->MediaForkingDeviceName : kEmpty);
    msg.SetSTRINGMax(elementid::ProtocolReferenceGUID, r != nullptr ? r->ProtocolReferenceGUID : kEmpty);
    msg.SetSTRINGMax(elementid::MediaForkingClusterID, r != nullptr ? r->MediaForkingClusterID : kEmpty);
    if (r == nullptr) return;
    SetOptional(msg, elementid::RecorderURI, r->RecorderURI);
    SetOptional(msg, elementid::RecorderErrorMsg, r->RecorderErrorMsg);
    SetOptional(msg, elementid::RecorderType, r->RecorderType);
    SetOptional(msg, elementid::RecorderStatus, r->RecorderStatus);
}

// One recording event: on its call, with the recording device and each event's own fields.
template <class Msg>
void ReportRecording(const CTIApplication& app, const CSTAMessage& m, const RecordingSide& side) {
    CallEventFrame frame(app, m, side.handler);
    CSTAExtendedDeviceID device;
    auto msg = NewRecordingEvent<Msg>(frame, m, side, &device);
    if (msg == nullptr) return;
    CopyDeviceIDToMSG(device, *msg, elementid::RecordingDeviceType, elementid::RecordingDeviceID);
    if constexpr (std::is_same_v<Msg, NetworkRecordingFailedEventMSG>)
        msg->SetUSHORT(elementid::RecordFailureCause,
                       static_cast<uint16_t>(cstaevent::BodyWord(m, cstabody::kRecordingCause)));
    if constexpr (std::is_same_v<Msg, NetworkRecordingTargetInfoEventMSG>) {
        // The recorder's details come only from the private data, read only when the
        // message carries some.
        if (m.OPCPrivateDataLength() > 0) {
            const CSTARecordingTargetInfoEvent_PD pd(m.Record().OPCBlock());
            SetRecorderFields(*msg, &pd);
        } else {
            SetRecorderFields(*msg, nullptr);
        }
    }
    // The recorder's state is not the connections': no per-device state.
    (void)frame.Distribute(*msg, false, false);
}

}  // namespace

// ---------------------------------------------------------------- RTP

void CTIApplication::ProcessRTPStartedInd(const CSTAMessage& message, const uint8_t* data, uint32_t length) {
    ReportRTP<RTPStartedEventMSG>(*this, message, data, length, kStarted);
}

void CTIApplication::ProcessRTPStoppedInd(const CSTAMessage& message, const uint8_t* data, uint32_t length) {
    ReportRTP<RTPStoppedEventMSG>(*this, message, data, length, kStopped);
}

// ---------------------------------------------------------------- network recording

void CTIApplication::ProcessRecordingStartedEvent(const CSTAMessage& message) {
    ReportRecording<NetworkRecordingStartedEventMSG>(
        *this, message,
        {"ProcessRecordingStartedEvent", "*** ProcessRecordingStartedEvent - Periph %d CallID %s not found ***", false});
}

void CTIApplication::ProcessRecordingEndedEvent(const CSTAMessage& message) {
    ReportRecording<NetworkRecordingEndedEventMSG>(
        *this, message,
        {"ProcessRecordingEndedEvent", "*** ProcessRecordingEndedEvent - Periph %d CallID %s not found ***", true});
}

void CTIApplication::ProcessRecordingFailedEvent(const CSTAMessage& message) {
    ReportRecording<NetworkRecordingFailedEventMSG>(
        *this, message,
        {"ProcessRecordingFailedEvent", "*** ProcessRecordingFailedEvent - Periph %d CallID %s not found ***", true});
}

void CTIApplication::ProcessRecordingTargetInfoEvent(const CSTAMessage& message) {
    ReportRecording<NetworkRecordingTargetInfoEventMSG>(
        *this, message,
        {"ProcessRecordingTargetInfoEvent", "*** ProcessRecordingTargetInfoEvent - Periph %d CallID %s not found ***",
         false});
}
