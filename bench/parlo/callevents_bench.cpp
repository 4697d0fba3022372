// A received CSTA delivered event on a known call, through the application's CSTA intake and
// its handler to Call::WriteMSG, with no client session: the handler's own cost per event (the
// intake's unpacking included). The call has its caller connected; the first event makes the
// alerting party and every later one finds it, as OPC's repeats of an alert would. The event
// carries the load stamp in lastRedirectionDevice, as the stand-in's load mode sends it.
//
// Cases: Active builds, validates and distributes the event; Inactive (the OPC link not
// server-active) is the model's part alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/parlo/benchapp.h"
#include "parlo/app/cstaeventnumbers.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/opclink/mdsio.h"
#include "tests/opcmsg/opc_message_builder.h"

namespace {

constexpr uint32_t kPeriph = 5000, kCallID = 7001;

// The server's tables and a configured application without sessions, and the call.
CTIApplication& TheApplication() {
    static CTIApplication* app = [] {
        CTIApplication* application = NewBenchApplication();
        CSTAExtendedDeviceID caller;
        std::strncpy(caller.deviceID, "5001", sizeof caller.deviceID - 1);
        CTICSTADevice* device = FindOrCreateCTICSTADevice(kPeriph, &caller, "", "bench", false, true);
        Call* call = Call::Alloc(kPeriph, kCallID, 0, "5001", 30, 1, 0, 0, 0);
        CTICSTAConnection::Alloc(device, call, 3, 1, 0, "5001", "bench");
        return application;
    }();
    return *app;
}

void AddDevice(opctest::Bytes& b, const char* id) {
    opctest::AddText(b, id, 64);
    opctest::Add32(b, 0);
    opctest::Add32(b, 0);
}

// The delivered event's message body (after the ServerNumber word): 6001 alerting, called
// by 5001, with sane area words so that no warning is traced per event.
std::vector<uint8_t> Delivered() {
    opctest::CSTAMessageBuilder m;
    m.peripheralID = kPeriph;
    m.callID = kCallID;
    m.strings[1] = "6001";
    m.eventType = CSTAEventNumber("CSTA_DELIVERED");
    opctest::Add32(m.body, 0);
    opctest::AddConn(m.body, kCallID, "6001", 0);
    for (const char* d : {"6001", "5001", "6001", "@@0000000000000001"}) AddDevice(m.body, d);
    opctest::Add32(m.body, 2);   // alerting
    opctest::Add32(m.body, 22);  // cause
    // ServiceNumber, ServiceID, Incoming, Line, LineType, MultiAlert, skill group and its ID,
    // trunk and trunk group.
    const uint32_t area[] = {11, 12, 1, 0, 0, 0, 7, 77, 0xFFFFFFFF, 0xFFFFFFFF};
    for (size_t i = 0; i < std::size(area); ++i) m.area[i] = area[i];
    return m.Encode();
}

void BM_Delivered(benchmark::State& state, bool active) {
    CTIApplication& app = TheApplication();
    const std::vector<uint8_t> body = Delivered();
    MDSIO::SetServerActive(active ? 1 : 0);
    for (auto _ : state) app.ProcessCSTAMessage(body.data(), body.size());
    Call* call = Call::FindCall(kPeriph, kCallID, -2, "", 1);
    if (call == nullptr || call->LastEvent() != "delivered/alerting") state.SkipWithError("the event did not reach the call");
}
BENCHMARK_CAPTURE(BM_Delivered, Active, true);
BENCHMARK_CAPTURE(BM_Delivered, Inactive, false);

}  // namespace
