#pragma once
// What OPC's ARM handlers share (the application's own header; application thread): the
// common frame of every handler and the states a session answers in.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "nuvlib/ems.h"
#include "parlo/app/clientcb.h"
#include "parlo/opclink/mdsio.h"

namespace armroad {

// The frame: the message of class M read from the body after the ServerNumber word, traced
// as "<handler> -- <text>" when the EMS trace mask has `traceBit`. False, and nothing more to
// do, for data without its ServerNumber word or a body that does not fit M (both traced), and
// while the OPC link is not server-active.
template <class M>
bool Receive(std::optional<M>& out, const uint8_t* data, size_t length, const char* handler, uint32_t traceBit) {
    if (data == nullptr || length < 4) {
        EMSTraceMessage("%s - message of %d bytes without its ServerNumber word, dropped.", handler,
                        static_cast<int>(length));
        return false;
    }
    out.emplace(data + 4, length - 4);
    if ((EMSGetTraceMask() & traceBit) != 0) EMSTraceMessage("%s -- %s", handler, out->ToString().c_str());
    if (!out->IsValid()) {
        EMSTraceMessage("%s - malformed body of %d bytes, dropped.", handler, static_cast<int>(length - 4));
        return false;
    }
    return MDSIO::IsServerActive() != 0;
}

// OPEN and AGENT_LOGIN_WAIT sessions take OPC's answers and the events named for them.
inline bool Answers(const ClientCB* client) {
    return client != nullptr &&
           (client->GetState() == ClientCB::OPEN || client->GetState() == ClientCB::AGENT_LOGIN_WAIT);
}

}  // namespace armroad
