// OPC's call events read from untrusted bytes by the application itself: each input is one
// OPC message handed to the application's OPC dispatch, a CTI_CSTA_MESSAGE or one of the OPC
// call messages, over a model that holds a few calls, devices and an agent. The handlers are
// reached through the dispatch tables only, so every handler a table row serves is fuzzed.
//
// Input: byte 0 chooses the message type (its low three bits index kTypes), bit 0x08 clears
// the server-active flag (the model is updated, no event built), bit 0x10 turns the
// call-state trace on. The rest is the OPC payload (ServerNumber word, then the body), copied
// into a block of its exact size so that any read past it is caught. The model is built
// anew for every input and torn down after it, so an input replays alike.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "mdstimer/timer.h"
#include "opcmsg/opctypes.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/ctiregistry.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/server/server.h"
#include "platform/clock.h"

namespace {

constexpr OPCType kTypes[] = {CTI_CSTA_MESSAGE,           CTI_CALL_CREATED_EVENT,      CTI_CALL_TERMINATED_EVENT,
                              CTI_CALL_DATA_UPDATE_EVENT, CTI_CALL_RECLASSIFIED_EVENT, CTI_CALL_DEACTIVATED_EVENT,
                              CTI_CALL_REACTIVATED_EVENT, CTI_CALL_TYPE_CHANGED_EVENT};
static_assert(std::size(kTypes) == 8, "the low three bits of byte 0 index the types");
constexpr uint8_t kTypeBits = 0x07, kServerInactive = 0x08, kCallStateTrace = 0x10;

// The peripheral of the seeds' messages (the test builders' default).
constexpr uint32_t kPeriph = 5000;
constexpr int16_t kPeripheralType = 30;

// The server's tables and ports and a configured application without client sessions: what
// the application thread has when OPC's input arrives. Made once; the process keeps it.
CTIApplication& App() {
    static CTIApplication* app = [] {
        const uint64_t now = plat::FileTimeNow();
        TimerMaster::Create(now, now, false, 0);
        auto* server = new Server;
        auto* registry = new CTIRegistry;
        server->SetRegistry(registry);
        MDSIO::SetMDSConnections(1);
        auto* made = new CTIApplication;
        made->Configure(registry);
        return made;
    }();
    return *app;
}

CTICSTADevice* Device(const char* deviceID) {
    CSTAExtendedDeviceID id;
    std::strncpy(id.deviceID, deviceID, sizeof id.deviceID - 1);
    return FindOrCreateCTICSTADevice(kPeriph, &id, "", "fuzz", false, true);
}

// Two calls between known devices, one of them on the line of an agent at its device.
void BuildModel() {
    CTICSTADevice* caller = Device("5001");
    CTICSTADevice* agentDevice = Device("6001");
    CTICSTADevice* held = Device("6002");
    Call* call = Call::Alloc(kPeriph, 7001, 0, "5001", kPeripheralType, 1, 0, 0, 0);
    CTICSTAConnection::Alloc(caller, call, 3, 1, 0, "5001", "fuzz");
    CTICSTAConnection::Alloc(agentDevice, call, 2, 2, 0, "6001", "fuzz");
    Call* other = Call::Alloc(kPeriph, 7002, 0, "6002", kPeripheralType, 1, 0, 0, 0);
    CTICSTAConnection::Alloc(held, other, 4, 1, 0, "6002", "fuzz");
    CTICSTAConnection::Alloc(caller, other, 3, 2, 0, "5001", "fuzz");
    auto* agent = new Agent(static_cast<int32_t>(kPeriph), kPeripheralType, 1001, 0, "1001", "6001", "6001", false);
    agent->SetDevice(agentDevice);
    agent->AddCallToLine(7001, 0, "6001", 0, 0);
}

// Every agent, call and device, whatever peripheral an input named.
void TearDownModel() {
    Agent::RemoveAgent(-1, nullptr);
    Call::RemovePeripheralCalls(model::kNoPeripheral);
    for (int b = 0; b < CTICSTADevice::kHashBuckets; ++b) {
        CTICSTADevice* d = FirstDeviceInBucket(b);
        while (d != nullptr) {
            CTICSTADevice* next = NextDeviceInBucket(d);
            CTICSTADevice::Delete(d);
            d = next;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CTIApplication& app = App();
    const uint8_t control = data[0];
    const size_t length = size - 1;
    auto payload = std::make_unique<uint8_t[]>(length > 0 ? length : 1);
    if (length > 0) std::memcpy(payload.get(), data + 1, length);

    BuildModel();
    MDSIO::SetServerActive((control & kServerInactive) != 0 ? 0 : 1);
    app.CallstateTrace = (control & kCallStateTrace) != 0 ? 1 : 0;
    app.ProcessOPCMessage(kTypes[control & kTypeBits], static_cast<int>(length), payload.get());
    TearDownModel();
    return 0;
}
