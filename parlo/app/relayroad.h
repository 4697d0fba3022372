#pragma once
// What the handlers of requests relayed to OPC share (the application's own header;
// application thread): the opening of a client handler, FAILURE_CONF with the WEXA CIL
// client ID, and the road of OPC's answer back to the session that asked.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "opcmsg/answermsgs.h"

class BaseMSG;
class ClientCB;
class CTIApplication;
class OPCReq;

namespace relayroad {

// The client handler's opening: the session's record, or null after the trace "<missing>"
// (a printf format with the session ID). With EMS trace mask bit 0x10 or the session's own
// trace flag, "<handler> - sessionID %d" is traced. The record stays the table's.
ClientCB* OpenRequest(int32_t sessionID, const char* missing, const char* handler);

// The outstanding record of a request about to go to OPC: a new OPC invoke ID, the receive
// time, now as the send time and the WEXA CIL client ID. The tables own it.
OPCReq* OpenRecord(int32_t sessionID, uint32_t invokeID, uint64_t received, const std::string& cilID = "");

// Reads an answer body of `length` bytes; a malformed one is traced under the handler's name
// and false returned (the record it would have answered stays).
bool ReadAnswer(const uint8_t* body, size_t length, OPCAnswerForm form, OPCRequestAnswer* answer,
                const char* handler);

// `conf` with the record's client InvokeID, validated under `label` and sent to the session
// with the record's receive time.
void SendConf(BaseMSG& conf, const ClientCB& client, const OPCReq& record, const char* label);

// FAILURE_CONF with the status and, when `text` is neither null nor empty, the text as the
// WEXA CIL client ID. Takes the session layer's locks (the caller holds none). 1 sent, 0
// when the session is gone or the message does not validate.
int SendFailureConf(int32_t sessionID, uint32_t invokeID, uint32_t status, const char* text);

// The record of an answer: the OPC request's, or, when the record is gone (after a failover),
// one made for the live session with the answer's unique instance ID (client invoke ID from
// the answer, receive time now). While the OPC link is not server-active, or when neither
// is found, nothing happens (with the trace "*** <handler>: No pending request ..." while the
// application is active). Otherwise meter 39 takes the milliseconds since the request went
// out (a made record adds nothing), `deliver` runs when the session is OPEN, and the record
// is released on every path. `deliver` must not release or keep the record.
void AnswerRequest(const CTIApplication& app, const OPCRequestAnswer& answer, const char* handler,
                   const std::function<void(ClientCB& client, const OPCReq& record)>& deliver);

}  // namespace relayroad
