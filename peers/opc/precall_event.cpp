/*
 * Builds the body of a legacy pre-call event from a LegacyPreCall, and turns one parsed script
 * line into that event. RunPreCall fills the struct from key=value words and passes it to
 * WriteLegacyPreCall. It then wraps the body, its type and a log line in an Outgoing. A body
 * larger than kMaxBody is refused.
 */
#include "peers/opc/precall_event.h"

namespace opcpeer {

std::vector<uint8_t> WriteLegacyPreCall(const LegacyPreCall& e) {
    std::vector<uint8_t> b;
    // The five header words go first, at offsets 0, 4, 8, 12 and 16, so the padded texts start at
    // byte 20.
    const uint32_t words[5] = {e.routerCallKey[0], e.routerCallKey[1], e.routerCallKey[2],
                               e.preCallInvokeID, e.callTypeID};
    for (size_t i = 0; i < 5; ++i) PutLE32(b, 4 * i, words[i]);
    // The text order here is the wire order: route, ANI, user-to-user, DNIS, CED, then the ten
    // call variables. Empty texts are still written.
    for (const std::string* s : {&e.routeSelected, &e.ani, &e.userToUser, &e.dnis, &e.ced})
        AppendPadded(b, *s);
    for (const std::string& v : e.callVariables) AppendPadded(b, v);
    // The length word goes at the current end. A negative eccLength means no ecclen was given, so
    // the real size is stated. For example, ecc bytes 0A0B with no ecclen give 2, while ecclen=5
    // gives 5 whatever ecc holds.
    const size_t at = b.size();
    PutLE32(b, at, e.eccLength >= 0 ? static_cast<uint32_t>(e.eccLength)
                                    : static_cast<uint32_t>(e.ecc.size()));
    // The ECC bytes follow as they are, with no fill after them.
    b.insert(b.end(), e.ecc.begin(), e.ecc.end());
    return b;
}

bool TakesPreCall(const std::string& command) { return command == "precall"; }

bool RunPreCall(const std::vector<std::string>& args, Outgoing* out, std::string* error) {
    LegacyPreCall e;
    // args[0] is the command word itself, so parsing starts at 1. A repeated key keeps its last
    // value.
    for (size_t i = 1; i < args.size(); ++i) {
        std::string k, v;
        if (!ScriptKeyValue(args[i], &k, &v)) return *error = "bad word " + args[i], false;
        std::string* text = k == "route" ? &e.routeSelected
                            : k == "ani" ? &e.ani
                            : k == "uui" ? &e.userToUser
                            : k == "dnis" ? &e.dnis
                            : k == "ced" ? &e.ced
                                         : nullptr;
        uint32_t n = 0;
        // var1..var10 map to callVariables[0..9], so var3 goes to index 2. var0 or var11 match no
        // text and fall through to the number keys, where they are refused.
        if (k.size() > 3 && k.rfind("var", 0) == 0 && ScriptNumber(k.substr(3), &n) && n >= 1 && n <= 10)
            text = &e.callVariables[n - 1];
        if (text) {
            // Text values over 65535 bytes are refused before anything is stored.
            if (v.size() > 0xFFFF) return *error = k + " is too long", false;
            *text = v;
        } else if (k == "key") {
            std::vector<std::vector<std::string>> key;
            if (!ScriptGroups(v, 3, &key) || key.size() != 1 || !ScriptNumber(key[0][0], &e.routerCallKey[0]) ||
                !ScriptNumber(key[0][1], &e.routerCallKey[1]) || !ScriptNumber(key[0][2], &e.routerCallKey[2]))
                return *error = "key is DAY/CALLID/SEQ", false;
        } else if (k == "ecc") {
            if (!ParseHex(v, &e.ecc)) return *error = "bad hex in ecc", false;
        } else if (!ScriptNumber(v, &n)) {
            return *error = "bad number in " + args[i], false;
        } else if (k == "invoke") e.preCallInvokeID = n;
        else if (k == "calltype") e.callTypeID = n;
        else if (k == "ecclen") e.eccLength = n;
        else return *error = "unknown key " + k, false;
    }
    std::vector<uint8_t> body = WriteLegacyPreCall(e);
    if (body.size() > kMaxBody) return *error = "the event does not fit in one message", false;
    const size_t size = body.size();
    *out = Outgoing(kAgentLegacyPreCallEvent, std::move(body),
                    Format("parlo-opc: send CTI_AGENT_LEGACY_PRE_CALL_EVENT key %u/%u/%u invoke %u body %zu",
                           e.routerCallKey[0], e.routerCallKey[1], e.routerCallKey[2], e.preCallInvokeID, size));
    return true;
}

}  // namespace opcpeer
