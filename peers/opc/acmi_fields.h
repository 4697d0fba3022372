#pragma once
// The ACMI route messages the server sends OPC, printed field by field as the stand-in reads
// them: the register request (106), the route select (109) and the route end (110).
#include <string>

#include "peers/opc/arm_wire.h"

namespace opcpeer {

// True for the ACMI types the server sends (106, 109, 110).
bool IsAcmiToOpc(uint32_t type);
// "parlo-opc: acmi NAME InvokeID=0x.. Field=value ..." for one of them: numbers in decimal
// (ids in hex), texts quoted with bytes outside printable ASCII as \xNN (an absent text is
// "\xFF"), the ECC as its size and hex bytes. Empty for another type.
std::string DescribeAcmi(const ArmMessage& m);

}  // namespace opcpeer
