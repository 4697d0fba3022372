/*
 * Turns script text into CTI messages, and messages into frames and printed lines. Words splits a
 * line, MsgTypeByName resolves the type, and each Field=value word goes through SetField. SetField
 * finds the element by catalogue class or trace name and occurrence, then writes it as text,
 * bytes, a call variable or a number. Wait lines are checked against a sample message of their
 * type, so a later CopyFields only meets fields that type carries when it moves values from a
 * received message into the next request. EncodeFrame validates before encoding, and DescribeFrame
 * turns one received frame into one line.
 */
#include "peers/client/cticlient.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ctimsg/eccelement.h"
#include "ctimsg/element.h"
#include "ctimsg/elementdict.h"
#include "ctimsg/messages/catalog_helpers.h"
#include "ctimsg/messages/msgclass.h"
#include "ctimsg/names.h"
#include "platform/byteorder.h"

namespace cticlient {

// A linear scan from type 1, so 0 is never a match and can mean "no such name"; if two types share
// a name, the lower number wins.
uint32_t MsgTypeByName(const std::string& name) {
    for (int type = 1; type < kMsgTypeTableSize; ++type)
        if (name == MsgTypeName(type)) return static_cast<uint32_t>(type);
    return 0;
}

namespace {

// "41ff00" into its bytes; false for an odd count or a character that is no hex digit.
bool FromHex(const std::string& hex, std::string* out) {
    // Two characters make one byte, so "41f" is refused before any byte is written.
    if (hex.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const unsigned long b = std::strtoul(pair.c_str(), &end, 16);
        // strtoul on its own would take " f" or "+f" as a pair, since it skips blanks and accepts
        // a sign; checking that the first character is a hex digit refuses both, and *end refuses
        // "4g". Example: "41ff00" gives 0x41, 0xFF, 0x00.
        if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        out->push_back(static_cast<char>(b));
    }
    return true;
}

// One call variable: "Name" a scalar, "Name[3]" an array element.
bool SetEccField(BaseMSG& msg, const std::string& name, const std::string& value, std::string* error) {
    // A message without a call context at occurrence 0 gets an error that names its type, instead
    // of only a status from SetECC.
    if (!msg.FindElement(elementid::ExpandedCallContxt, 0, false)) {
        *error = std::string("no call context in ") + MsgTypeName(static_cast<int32_t>(msg.GetMsgType()));
        return false;
    }
    const size_t open = name.find('[');
    int status = 0;
    if (open == std::string::npos) {
        status = msg.SetECC(elementid::ExpandedCallContxt, name, value);
    } else {
        char* end = nullptr;
        const long index = std::strtol(name.c_str() + open + 1, &end, 10);
        // Refuses "[3]" with no name, "Tags[]", "Tags[3]x" and any index outside 0 to 255;
        // "Tags[3]" sets element 3 of the array "Tags".
        if (open == 0 || end == name.c_str() + open + 1 || std::string(end) != "]" || index < 0 ||
            index > 255) {
            *error = "bad array element ECC." + name;
            return false;
        }
        status = msg.SetECC(elementid::ExpandedCallContxt, name.substr(0, open),
                            static_cast<int32_t>(index), value);
    }
    if (status != 0) {
        *error = "ECC." + name + " refused: " + StatusCodeName(status);
        return false;
    }
    return true;
}

// A field's names: the catalogue's class ("CTIPeripheralID") or its trace name.
bool Named(const BaseElement& e, const std::string& name) {
    // A row may be missing or have no class name, and then only the trace name is compared.
    const elementdict::Row* row = elementdict::FindRow(e.GetElementID());
    return (row && row->className && name == row->className) ||
           name == ElementName(static_cast<int32_t>(e.GetElementID()));
}

// The element of that name and occurrence, or null.
BaseElement* FindNamed(BaseMSG& msg, const std::string& name, uint32_t occurrence) {
    // Elements are searched in message order, and the first one with that name and occurrence is
    // returned.
    for (BaseElement* e = msg.GetFirstElement(); e; e = e->GetNext())
        if (e->GetOccurrence() == occurrence && Named(*e, name)) return e;
    return nullptr;
}

// "Name[3]" into "Name" and 3; "Name" is occurrence 0. false for a bracket that holds no
// number below 100000.
bool SplitOccurrence(const std::string& word, std::string* name, uint32_t* occurrence) {
    const size_t open = word.find('[');
    *occurrence = 0;
    if (open == std::string::npos) {
        *name = word;
        // A word with no '[' is occurrence 0, but a stray ']' still makes it invalid.
        return word.find(']') == std::string::npos;
    }
    char* end = nullptr;
    const long index = std::strtol(word.c_str() + open + 1, &end, 10);
    // Refuses an empty name, empty brackets, text after ']' and a negative index; "Skill[2]" gives
    // "Skill" and 2.
    if (open == 0 || end == word.c_str() + open + 1 || std::string(end) != "]" || index < 0 || index >= 100000)
        return false;
    *name = word.substr(0, open);
    *occurrence = static_cast<uint32_t>(index);
    return true;
}

// The kinds of value a wait line can carry from a received message into a request.
bool Copyable(const BaseElement& e) {
    // ReadNumberValue only serves as a test that the element holds a number, and the value it
    // reads is dropped.
    uint32_t number = 0;
    return dynamic_cast<const STRINGElement*>(&e) != nullptr || dynamic_cast<const UNSPECElement*>(&e) != nullptr ||
           dynamic_cast<const ECCElement*>(&e) != nullptr || ReadNumberValue(&e, number);
}

// The blank-separated words of a script line.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    // Splits on space, tab and CR, so a line with a CRLF ending keeps no '\r' on its last word. A
    // blank line gives no words, and no word is ever empty.
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i >= line.size()) break;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// A day: a wait longer than that is a mistake in the script.
constexpr long kMaxWaitMs = 86400000;

}  // namespace

bool SetField(BaseMSG& msg, const std::string& word, std::string* error) {
    // The first '=' splits the word, so the value may itself hold '=': "ClientPassword=a=b" sets
    // "a=b". An empty value is allowed, but an empty name is refused.
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) {
        *error = "expected Field=value: " + word;
        return false;
    }
    const std::string name = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    // Call variables skip the occurrence parsing; their brackets are read by SetEccField, with its
    // own 0 to 255 range.
    if (name.rfind("ECC.", 0) == 0) return SetEccField(msg, name.substr(4), value, error);
    std::string field;
    uint32_t occurrence = 0;
    if (!SplitOccurrence(name, &field, &occurrence)) {
        *error = "bad occurrence in " + name;
        return false;
    }
    BaseElement* e = FindNamed(msg, field, occurrence);
    if (e == nullptr) {
        *error = std::string("no field ") + name + " in " + MsgTypeName(static_cast<int32_t>(msg.GetMsgType()));
        return false;
    }
    if (auto* text = dynamic_cast<STRINGElement*>(e)) {
        // One byte is kept for the terminator, so a text field of 16 bytes takes at most 15
        // characters; byte fields have no terminator and are compared by full size.
        if (value.size() + 1 > e->GetMaxBytes()) {
            *error = "value too long for " + name;
            return false;
        }
        text->Set(value);
        return true;
    }
    if (auto* bytes = dynamic_cast<UNSPECElement*>(e)) {
        // data starts as the value itself, so a value without "hex:" is stored as its own text
        // bytes.
        std::string data = value;
        if (value.rfind("hex:", 0) == 0 && !FromHex(value.substr(4), &data)) {
            *error = "not hex for " + name + ": " + value;
            return false;
        }
        if (data.size() > e->GetMaxBytes()) {
            *error = "value too long for " + name;
            return false;
        }
        bytes->Set(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()));
        return true;
    }
    char* end = nullptr;
    // Base 0 accepts C notation: "0x10" is 16, and a leading 0 means octal. The unsigned parse
    // decides validity through end, and for a leading '-' the signed result is used, so "-1" gives
    // 0xFFFFFFFF.
    const unsigned long long number = std::strtoull(value.c_str(), &end, 0);
    const long long signedNumber = std::strtoll(value.c_str(), nullptr, 0);
    if (value.empty() || *end != '\0') {
        *error = "not a number for " + name + ": " + value;
        return false;
    }
    const uint32_t bits = value[0] == '-' ? static_cast<uint32_t>(signedNumber)
                                          : static_cast<uint32_t>(number);
    // WriteNumberValue decides whether this kind of element takes a number; a kind it rejects
    // falls through to the error.
    if (WriteNumberValue(e, bits)) return true;
    *error = "field " + name + " cannot be set from the command line";
    return false;
}

bool IsWaitLine(const std::string& line) {
    const std::vector<std::string> words = Words(line);
    // Only the first word is checked, so a bare "wait" counts as a wait line, which ParseWaitLine
    // then rejects.
    return !words.empty() && words[0] == "wait";
}

bool ParseWaitLine(const std::string& line, WaitLine* out, std::string* error) {
    const std::vector<std::string> words = Words(line);
    *out = WaitLine{};
    if (words.size() < 2) {
        *error = "wait without a message type";
        return false;
    }
    out->type = MsgTypeByName(words[1]);
    // The sample message is built only to check field names; for type 0 no message is created and
    // the error follows.
    BaseMSGPtr sample = out->type != 0 ? catalog::CreateMessage(out->type) : nullptr;
    if (!sample) {
        *error = "unknown message type " + words[1];
        return false;
    }
    for (size_t k = 2; k < words.size(); ++k) {
        const std::string& w = words[k];
        if (w.rfind("timeout=", 0) == 0) {
            char* end = nullptr;
            const long ms = std::strtol(w.c_str() + 8, &end, 10);
            // Refuses "timeout=", "timeout=5s" and 0, and allows 1 up to a day in ms; a later
            // timeout word overrides an earlier one.
            if (w.size() == 8 || *end != '\0' || ms < 1 || ms > kMaxWaitMs) {
                *error = "bad " + w;
                return false;
            }
            out->timeoutMs = static_cast<int>(ms);
            continue;
        }
        // Names are checked at occurrence 0 exactly as written, so a bracketed word such as
        // "Field[2]" finds no field here.
        const BaseElement* e = FindNamed(*sample, w, 0);
        if (e == nullptr || !Copyable(*e)) {
            *error = (e == nullptr ? "no field " : "cannot copy field ") + w + " of " + words[1];
            return false;
        }
        out->fields.push_back(w);
    }
    return true;
}

// For each name, every element of `from` is visited, so all present occurrences of a field are
// copied, not just the first.
bool CopyFields(BaseMSG& from, BaseMSG& to, const std::vector<std::string>& names, std::string* error) {
    const std::string toType = MsgTypeName(static_cast<int32_t>(to.GetMsgType()));
    bool ecc = false;
    for (const std::string& name : names) {
        // The check on `to` comes first, so a name `to` lacks fails even when `from` does not
        // carry that field.
        if (FindNamed(to, name, 0) == nullptr) {
            *error = "no field " + name + " in " + toType;
            return false;
        }
        for (BaseElement* e = from.GetFirstElement(); e; e = e->GetNext()) {
            if (!e->IsPresent() || !Named(*e, name)) continue;
            // The target has the same element ID and occurrence, so entry 3 of a group in `from`
            // lands in entry 3 of `to`.
            BaseElement* into = to.FindElement(e->GetElementID(), e->GetOccurrence(), false);
            if (into == nullptr) {
                *error = "no field " + name + "[" + std::to_string(e->GetOccurrence()) + "] in " + toType;
                return false;
            }
            bool copied = true;
            if (const auto* text = dynamic_cast<const STRINGElement*>(e)) {
                auto* target = dynamic_cast<STRINGElement*>(into);
                copied = target != nullptr;
                if (copied) target->Set(text->Get());
            } else if (const auto* bytes = dynamic_cast<const UNSPECElement*>(e)) {
                auto* target = dynamic_cast<UNSPECElement*>(into);
                int length = 0;
                const uint8_t* data = bytes->Get(length);
                copied = target != nullptr;
                if (copied) target->Set(data, length);
            } else if (dynamic_cast<const ECCElement*>(e) != nullptr) {
                std::vector<NameValueStruct> variables;
                // Call variables move as a whole list and are set through SetECCList on `to`.
                from.GetECCList(e->GetElementID(), variables);
                if (const int status = to.SetECCList(variables); status != 0) {
                    *error = name + " refused: " + StatusCodeName(status);
                    return false;
                }
                ecc = true;
            } else {
                uint32_t value = 0;
                copied = ReadNumberValue(e, value) && WriteNumberValue(into, value);
            }
            if (!copied) {
                *error = "cannot copy field " + name;
                return false;
            }
        }
    }
    // The counts are recomputed once, after every call-context copy, and their status is ignored.
    if (ecc) (void)SetECCCounts(to);
    return true;
}

BaseMSGPtr MakeOpenReq(const std::vector<std::string>& words, std::string* error) {
    BaseMSGPtr msg = catalog::CreateMessage(MsgTypeByName("OPEN_REQ"));
    const char* defaults[] = {"InvokeID=1",         "VersionNumber=24", "IdleTimeout=30",
                              "CTIPeripheralID=0xFFFFFFFF", "ServiceMask=0x10", "CallMsgMask=0xFFFFFFFF",
                              "AgentStateMask=0x3FFF", "ConfigMsgMask=0",  "ClientID=parlo-client",
                              "ClientPassword="};
    // The defaults go in first, and the caller's words run after them, so "IdleTimeout=60"
    // replaces 30.
    for (const char* word : defaults)
        if (!SetField(*msg, word, error)) return nullptr;
    for (const std::string& word : words)
        if (!SetField(*msg, word, error)) return nullptr;
    return msg;
}

BaseMSGPtr ParseScriptLine(const std::string& line, std::string* error) {
    error->clear();
    const std::vector<std::string> words = Words(line);
    // words[0][0] is safe because Words never yields an empty word; blank and '#' lines return
    // null with the error cleared above.
    if (words.empty() || words[0][0] == '#') return nullptr;
    const uint32_t type = MsgTypeByName(words[0]);
    BaseMSGPtr msg = type ? catalog::CreateMessage(type) : nullptr;
    if (!msg) {
        *error = "unknown message type " + words[0];
        return nullptr;
    }
    bool ecc = false, counted = false;
    for (size_t k = 1; k < words.size(); ++k) {
        if (!SetField(*msg, words[k], error)) return nullptr;
        // Tracks whether any word set a call variable or set a count directly, which decides the
        // SetECCCounts call below.
        ecc = ecc || words[k].rfind("ECC.", 0) == 0;
        counted = counted || words[k].rfind("NumNamedVariables=", 0) == 0 ||
                  words[k].rfind("NumNamedArrays=", 0) == 0;
    }
    // The counts follow the context unless the line gives them (a test of a wrong count).
    if (ecc && !counted) (void)SetECCCounts(*msg);
    return msg;
}

std::vector<uint8_t> EncodeFrame(BaseMSG& msg, uint32_t version, std::string* error) {
    // Validation runs before encoding, and its error names the element that failed.
    if (const int status = msg.ValidateToSend(version); status != 0) {
        *error = std::string(MsgTypeName(static_cast<int32_t>(msg.GetMsgType()))) + " not valid: " +
                 StatusCodeName(status) + " at " + ElementName(static_cast<int32_t>(msg.GetFailingElement()));
        return {};
    }
    // The buffer is sized for the largest encoding plus the header, then trimmed to the n bytes
    // Encode wrote.
    std::vector<uint8_t> frame(static_cast<size_t>(msg.MaxEncodedSize(version)) + CTI_HEADER_SIZE);
    const int n = msg.Encode(frame.data(), static_cast<int>(frame.size()), version, ALL_CALL_VARIABLES, nullptr, 0);
    if (n < 0) {
        *error = "encode failed";
        return {};
    }
    frame.resize(static_cast<size_t>(n));
    return frame;
}

std::string DescribeFrame(const uint8_t* frame, int length, uint32_t version) {
    uint32_t type = 0;
    // The type is read big-endian from bytes 4 to 7 only when a whole header is present; otherwise
    // type 0's name is printed, and decoding still decides the rest.
    if (length >= CTI_HEADER_SIZE)
        type = plat::LoadBE32(frame + 4);
    std::string line = MsgTypeName(static_cast<int32_t>(type));
    line += ' ';
    BaseMSGPtr msg = BaseMSG::Decode(frame, length, version);
    if (!msg) {
        line += "(not decoded, " + std::to_string(length) + " bytes)";
        return line;
    }
    std::string text;
    msg->Trace(text, version);
    // Line breaks in the trace text become blanks, so each frame prints as one line.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    line += text;
    return line;
}

}  // namespace cticlient
