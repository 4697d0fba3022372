/*
 * Holds the message frames and session setup shared by the closed-loop modes. Frame encodes a
 * message at version 24, and CloseFrame is the CLOSE_REQ sent at the end. ParseSessionOptions
 * reads the shared command-line pairs and hands any word it does not take to the mode's own
 * parser. OpenSessionWith connects a Conn, sends an OPEN_REQ and blocks until OPEN_CONF or
 * FAILURE_CONF arrives.
 */
#include "peers/client/loadconn.h"

#include <cstdio>
#include <cstdlib>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/names.h"

namespace parloload {

std::vector<uint8_t> Frame(BaseMSG& msg) {
    std::string error;
    // Callers see an encode failure only as an empty frame.
    std::vector<uint8_t> frame = cticlient::EncodeFrame(msg, 24, &error);
    if (frame.empty()) fprintf(stderr, "parlo-load: cannot encode: %s\n", error.c_str());
    return frame;
}

std::vector<uint8_t> CloseFrame() {
    CloseReqMSG close;
    close.SetUINT(elementid::InvokeID, 3);
    close.SetUINT(elementid::Status, 0);
    return Frame(close);
}

namespace {

constexpr int kMaxSessions = 20000;
// How long OpenSessionWith waits for the answer to OPEN_REQ, in milliseconds.
constexpr int kOpenWaitMs = 20000;

}  // namespace

bool ParseSessionOptions(const std::vector<std::string>& args, SessionOptions* o, double maxSeconds,
                         const std::function<bool(const std::string&)>& known,
                         const std::function<bool(const std::string&, const std::string&)>& more, std::string* error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Words come in pairs, so a last word without a value is an error.
        if (i + 1 >= args.size()) return *error = "no value for " + a, false;
        const std::string v = args[++i];
        char* end = nullptr;
        // Base 0 reads both 0x10 and 16 as 16. number is false for an empty value or one with
        // trailing characters.
        const long long n = std::strtoll(v.c_str(), &end, 0);
        const bool number = !v.empty() && *end == '\0';
        if (a == "--host") o->host = v;
        else if (a == "--ident") o->ident = v;
        else if (a == "--ready-file") o->readyFile = v;
        else if (a == "--duration" || a == "--warmup") {
            const double d = std::strtod(v.c_str(), &end);
            // !(d >= 0) also rejects NaN; --duration must also be above 0.
            if (v.empty() || *end || !(d >= 0) || d > maxSeconds || (a == "--duration" && d <= 0))
                return *error = "bad " + a + " " + v, false;
            (a == "--duration" ? o->duration : o->warmup) = d;
        } else if (a == "--requests") {
            // --requests replaces the defaults rather than adding to them. An empty piece, as in
            // "a,,b" or after a trailing comma, goes to known as an empty kind.
            o->requests.clear();
            for (size_t from = 0;;) {
                const size_t comma = v.find(',', from);
                const std::string kind = v.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                if (!known(kind)) return *error = "no request kind " + kind, false;
                o->requests.push_back(kind);
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        } else if (number && a == "--port" && n > 0 && n < 65536) o->port = static_cast<int>(n);
        else if (number && a == "--sessions" && n >= 1 && n <= kMaxSessions) o->sessions = static_cast<int>(n);
        else if (number && a == "--threads" && n >= 1 && n <= 64) o->threads = static_cast<int>(n);
        else if (number && a == "--services" && n > 0 && n <= 0xFFFFFFFFLL) o->services = static_cast<uint32_t>(n);
        else if (number && a == "--periph" && n >= 0 && n <= 0xFFFFFFFFLL) o->peripheral = static_cast<uint32_t>(n);
        else if (!more(a, v)) return *error = "bad word " + a + " " + v, false;
    }
    // Checked only after every word, so --port may come anywhere.
    if (o->port == 0) return *error = "no --port", false;
    return true;
}

bool OpenSession(Conn& conn, const SessionOptions& o, uint32_t services, int index) {
    return OpenSessionWith(conn, o, services, index, {});
}

bool OpenSessionWith(Conn& conn, const SessionOptions& o, uint32_t services, int index,
                     const std::vector<std::string>& words) {
    std::string error;
    // The caller's words follow these four. Ident "arm" with index 7 gives ClientID=arm7.
    std::vector<std::string> all = {"ServiceMask=" + std::to_string(services), "IdleTimeout=0xFFFFFFFF",
                                    "ClientID=" + o.ident + std::to_string(index),
                                    "CTIPeripheralID=" + std::to_string(o.peripheral)};
    all.insert(all.end(), words.begin(), words.end());
    BaseMSGPtr open = cticlient::MakeOpenReq(all, &error);
    const std::vector<uint8_t> openFrame = open ? Frame(*open) : std::vector<uint8_t>{};
    if (openFrame.empty() || !conn.Connect(o.host, o.port) || !conn.WriteAll(openFrame)) {
        // error holds text only when MakeOpenReq failed, so a failed connect or write prints the
        // line with it empty.
        fprintf(stderr, "parlo-load: session %d: cannot open %s\n", index, error.c_str());
        return false;
    }
    const uint32_t openConf = cticlient::MsgTypeByName("OPEN_CONF");
    const uint32_t failureConf = cticlient::MsgTypeByName("FAILURE_CONF");
    uint32_t status = 0;
    // Frames that come before the answer are dropped. A FAILURE_CONF's word after the InvokeID
    // lands in status and names the refusal below.
    const uint32_t type =
        conn.AwaitFrame([&](uint32_t t) { return t == openConf || t == failureConf; }, kOpenWaitMs, &status);
    // Type 0 stands for a time-out, a closed connection or an oversized frame.
    if (type != openConf) {
        fprintf(stderr, "parlo-load: session %d: OPEN_REQ answered with %s %s\n", index,
                type ? MsgTypeName(static_cast<int32_t>(type)) : "nothing",
                type ? StatusCodeName(static_cast<int32_t>(status)) : "");
        return false;
    }
    return true;
}

}  // namespace parloload
