// The field lines of the ACMI route messages the server sends.
#include "peers/opc/acmi_fields.h"

#include <cstdint>

#include "peers/opc/opc_wire.h"

namespace opcpeer {

namespace {

// Type numbers of the three ACMI messages this file describes. They match the layouts 106, 109 and
// 110 in the ArmLayouts table, which DescribeAcmi also needs to find before it prints anything.
constexpr uint32_t kRegister = 106, kSelect = 109, kEnd = 110;

// Printable ASCII other than the double quote and the backslash is copied as it is. Every other
// byte becomes \xNN in uppercase hex, so a text holding a, a line feed and b prints as "a\x0Ab".
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\')
            out += c;
        else
            out += Format("\\x%02X", b);
    }
    return out + "\"";
}

// Reads a signed little-endian 16-bit value at byte `at` of the fixed part. It gives 0 when the
// two bytes lie past the end of the fixed part.
int16_t Short(const ArmMessage& m, size_t at) {
    return at + 2 <= m.fixed.size() ? static_cast<int16_t>(LoadLE16(m.fixed.data() + at)) : 0;
}

// An index past the message's texts prints as an empty quoted string.
std::string Text(const ArmMessage& m, size_t i) { return i < m.texts.size() ? Quoted(m.texts[i]) : "\"\""; }

}  // namespace

bool IsAcmiToOpc(uint32_t type) { return type == kRegister || type == kSelect || type == kEnd; }

std::string DescribeAcmi(const ArmMessage& m) {
    const ArmLayout* layout = FindArmLayout(m.type);
    if (layout == nullptr || !IsAcmiToOpc(m.type)) return "";
    // Word returns 0 for an offset outside the fixed part, so a short message prints zeros rather
    // than failing.
    std::string s = "parlo-opc: acmi " + std::string(layout->name) + Format(" InvokeID=0x%x", m.Word(0));
    switch (m.type) {
        case kRegister:
            s += Format(" ClientInvokeID=0x%x PeripheralID=%d Action=%d RoutePoint=", m.Word(4),
                        static_cast<int32_t>(m.Word(8)), Short(m, 12));
            s += Text(m, 0);
            break;
        case kSelect:
            s += Format(" RoutingCrossRefID=%d ControlFlags=%u EnterpriseQueueTime=%u RouteSelected=",
                        static_cast<int32_t>(m.Word(4)), m.Word(8), m.Word(12));
            s += Text(m, 0);
            // Texts 1 to 10 are the call variables, and text 0 was already printed as
            // RouteSelected.
            for (size_t i = 1; i <= 10; ++i) s += Format(" CallVariable%zu=", i) + Text(m, i);
            // eccSize is the size the message declared, while ecc holds only the bytes ReadArm
            // kept, so the two can differ.
            s += Format(" ECC=%d:", m.eccSize) + HexOf(m.ecc.data(), m.ecc.size());
            break;
        // Only kEnd reaches this branch, because the check above let through just the three types.
        default:
            s += Format(" RoutingCrossRefID=%d Status=%d", static_cast<int32_t>(m.Word(4)), Short(m, 8));
            break;
    }
    return s;
}

}  // namespace opcpeer
