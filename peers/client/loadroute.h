#pragma once
// parlo-load's routing mode (run by hand from bench/parlo/appload.sh routing):
//   routing  --sessions ROUTING sessions (10) register one route point (--point, 7001, of
//            --periph 5000) under one ClientShareKey (--share-key, 1), then answer every
//            ROUTE_REQUEST_EVENT they get with a ROUTE_SELECT_EVENT of its
//            RoutingCrossRefID, for --warmup + --duration seconds. The ready file is written
//            once every registration is ENABLED; the stand-in OPC's route-load then drives
//            the dialogs and times them. Counts the requests, the selects and the route ends
//            by status; fails on a refused registration or a lost connection. With --dialogs N
//            the run ends early, once N dialogs ended with status 0 for one of its sessions.
#include <cstdint>
#include <string>
#include <vector>

#include "peers/client/loadconn.h"

namespace parloload {

struct RouteOptions : SessionOptions {
    RouteOptions() {
        sessions = 10;
        threads = 1;
        ident = "route";
    }
    std::string point = "7001";
    uint32_t shareKey = 1;
    uint64_t dialogs = 0;  // end once this many were won (0: run the whole time)
};

bool IsRouteMode(const std::string& mode);
// SessionOptions' words plus --point TEXT (1-40 characters), --share-key N and --dialogs N; false with
// *error as ParseSessionOptions says.
[[nodiscard]] bool ParseRouteOptions(const std::vector<std::string>& args, RouteOptions* o, std::string* error);
// Runs the mode; the process exit status. Prints "RESULT mode=routing ..." lines.
int RunRouteMode(const RouteOptions& o);

}  // namespace parloload
