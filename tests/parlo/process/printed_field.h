#pragma once
// One field of a message line as parlo-client and CtiSession print it
// ("TYPE MsgType:TYPE (InvokeID:0x51 ClientID:\"desk1\" ... )").
#include <string>

namespace parlotest {

// What `name` holds in `line`: "0x51" for InvokeID above, "\"desk1\"" (quotes kept) for
// ClientID; "" when the line has no such field.
inline std::string PrintedField(const std::string& line, const std::string& name) {
    size_t at = line.find(" " + name + ":");
    if (at == std::string::npos) at = line.find("(" + name + ":");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return line.substr(at, line.find_first_of(" )", at) - at);
}

}  // namespace parlotest
