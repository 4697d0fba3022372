// The stand-in's field lines of the ACMI messages the server sends.
#include <gtest/gtest.h>

#include <string>

#include "peers/opc/acmi_fields.h"

namespace {

using opcpeer::ArmMessage;

ArmMessage Of(uint32_t type) { return opcpeer::NewArmMessage(*opcpeer::FindArmLayout(type)); }

TEST(AcmiFields, EachMessageTheServerSendsIsPrintedFieldByField) {
    // Each message is built from its blank layout, some fields are set, and the result is compared
    // with the exact line DescribeAcmi prints, so field order, spacing and escaping all count.
    ArmMessage reg = Of(106);
    // The two invoke ids are expected in hex (0x20000001, 0x42), while the peripheral id 5000 is
    // expected in decimal.
    reg.SetWord(0, 0x20000001);
    reg.SetWord(4, 0x42);
    reg.SetWord(8, 5000);
    // Bytes 12 and 13 together hold the little-endian 16-bit value 0xFFFF, which the line prints
    // as -1.
    reg.fixed[12] = 0xFF;  // Action -1: the 16-bit field is signed
    reg.fixed[13] = 0xFF;
    // The quote inside the route point is expected as \x22 in the line, so it cannot end the
    // quoted value early.
    reg.texts[0] = "70\"01";
    ArmMessage select = Of(109);
    select.SetWord(0, 7);
    // RoutingCrossRefID 0xFFFFFFFF is expected as -1, so this word is printed as signed.
    select.SetWord(4, 0xFFFFFFFF);
    select.SetWord(8, 3);
    select.SetWord(12, 9);
    select.texts[0] = "label";
    // The byte 0xFF is expected as \xFF. The texts left unset print as empty quotes, and the ECC
    // prints as its size, a colon and lowercase hex ("2:ab01").
    select.texts[2] = "\xFF";
    select.eccSize = 2;
    select.ecc = {0xAB, 0x01};
    ArmMessage end = Of(110);
    end.SetWord(0, 8);
    end.SetWord(4, 77);
    // Bytes 0xF0 and 0x03 read as little-endian give 0x03F0, which is 1008.
    end.fixed[8] = 0xF0;  // 1008
    end.fixed[9] = 0x03;
    // Call variables 3 to 10 are all empty here. They follow CallVariable2 in the select line.
    const std::string cv = " CallVariable3=\"\" CallVariable4=\"\" CallVariable5=\"\" CallVariable6=\"\""
                           " CallVariable7=\"\" CallVariable8=\"\" CallVariable9=\"\" CallVariable10=\"\"";
    const std::vector<std::pair<ArmMessage, std::string>> cases = {
        {reg, "parlo-opc: acmi ACMI_ROUTE_REGISTER_EVENT InvokeID=0x20000001 ClientInvokeID=0x42 PeripheralID=5000 "
              "Action=-1 RoutePoint=\"70\\x2201\""},
        {select, "parlo-opc: acmi ACMI_ROUTE_SELECT_EVENT InvokeID=0x7 RoutingCrossRefID=-1 ControlFlags=3 "
                 "EnterpriseQueueTime=9 RouteSelected=\"label\" CallVariable1=\"\" CallVariable2=\"\\xFF\"" +
                     cv + " ECC=2:ab01"},
        {end, "parlo-opc: acmi ACMI_ROUTE_END_EVENT InvokeID=0x8 RoutingCrossRefID=77 Status=1008"},
    };
    for (const auto& [message, line] : cases) {
        SCOPED_TRACE(message.type);
        EXPECT_TRUE(opcpeer::IsAcmiToOpc(message.type));
        EXPECT_EQ(line, opcpeer::DescribeAcmi(message));
    }
    // Type 107 is not among the types IsAcmiToOpc accepts.
    EXPECT_FALSE(opcpeer::IsAcmiToOpc(107));
    // Type 108 has a layout, but DescribeAcmi gives the empty string for it.
    EXPECT_EQ("", opcpeer::DescribeAcmi(Of(108)));
}

}  // namespace
