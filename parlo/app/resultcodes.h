#pragma once
// OPC's result codes (0 to -13) in its answers to statistics, pre-call, call-data, release,
// device-attribute and client-status requests: their names for the traces and the CTI
// status a client's FAILURE_CONF carries for each. One table (resultcodes.cpp) serves both.
#include <cstdint>

// "OK", "FAIL", ... for 0 to -13; "(??UNKNOWN_RESULT_CODE??)" for any other code. The text
// is static.
const char* ResultCodeName(int32_t resultCode);
// The CTI status (ctimsg/statuscodes.h) of a failed answer: 0 for 0, the table's status for
// -1 to -13, E_CTI_UNSPECIFIED_FAILURE for a code above 0 or below -13 (never looked up).
uint32_t ResultCodeStatus(int32_t resultCode);
