// OPC's route request through the application's dispatch and handler with 10,000 route points
// registered, ten ENABLED sessions on each: the point found, its dialog made (replacing an
// older dialog of the same RoutingCrossRefID, 1,000 of them kept open), ROUTE_REQUEST_EVENT
// built and validated, and handed to the ten sessions. The sessions are not open, so the
// hand-over is the session table's look-up alone; the sending itself is what the fan-out
// figures measure.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/parlo/benchapp.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/app/routedb.h"
#include "parlo/opclink/mdsio.h"
#include "peers/opc/arm_wire.h"
#include "peers/opc/opc_wire.h"

namespace {

constexpr int32_t kPeriph = 5000;
constexpr int kPoints = 10000, kSessionsPerPoint = 10, kOpenDialogs = 1000;
constexpr uint8_t kRouteRequest = 108;

std::string PointName(int i) { return std::to_string(7000000 + i); }

CTIApplication& TheApplication() {
    static CTIApplication* app = [] {
        CTIApplication* application = NewBenchApplication();
        RouteDeviceDB::Guard lock(RouteDevices());
        for (int i = 0; i < kPoints; ++i) {
            RouteDeviceInfo* point = RouteDevices().FindOrCreate(kPeriph, PointName(i), 1, 1);
            for (int32_t s = 1; s <= kSessionsPerPoint; ++s) {
                (void)point->AddClient(s, s, 1, 1);
                (void)point->setState(RegisteredRouteClientSet::ENABLED, s);
            }
        }
        return application;
    }();
    return *app;
}

// The request as OPC sends it, ServerNumber word first.
std::vector<uint8_t> Request(int point, uint32_t xref) {
    const opcpeer::ArmLayout& layout = *opcpeer::FindArmLayout(kRouteRequest);
    opcpeer::ArmMessage m = opcpeer::NewArmMessage(layout);
    m.SetWord(0, 1);
    m.SetWord(4, kPeriph);
    m.SetWord(8, xref);
    m.texts[0] = PointName(point);
    m.texts[1] = "5551234";
    m.texts[2] = "4001";
    std::vector<uint8_t> body, payload(4);
    std::string error;
    if (!opcpeer::WriteArm(layout, m, &body, &error)) return {};
    opcpeer::PutLE32(payload, 0, 1);
    payload.insert(payload.end(), body.begin(), body.end());
    return payload;
}

void BM_RouteRequest(benchmark::State& state) {
    CTIApplication& app = TheApplication();
    MDSIO::SetServerActive(1);
    // Requests spread over the points, in an order unlike their creation.
    std::vector<std::vector<uint8_t>> requests;
    for (int k = 0; k < kOpenDialogs; ++k) requests.push_back(Request((k * 7919) % kPoints, 1000 + k));
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& r = requests[next];
        app.ProcessOPCMessage(kRouteRequest, static_cast<int>(r.size()), r.data());
        next = next + 1 == requests.size() ? 0 : next + 1;
    }
    RouteDialogDB::Guard lock(RouteDialogs());
    const RouteDialogInfo* dialog = RouteDialogs().Find(1000);
    if (dialog == nullptr || dialog->getSessionIDs().size() != kSessionsPerPoint)
        state.SkipWithError("the request did not make its dialog with the point's ten sessions");
}
BENCHMARK(BM_RouteRequest);

}  // namespace
