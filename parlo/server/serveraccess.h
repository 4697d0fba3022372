#pragma once
// The one Server for the layer above the server core (the console commands), which calls it
// plainly; the layers below reach it only through their ports.
#include "parlo/server/server.h"

// Null before start-up has made the Server (and in tests that have none).
inline Server* CurrentServer() { return Server::sm_Server; }
