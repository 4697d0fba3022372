#pragma once
// What the tests' small stand-in servers share: a listening socket on a loopback port, and
// the OPEN_CONF that opens a session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ctimsg/messages/msgclass.h"
#include "peers/client/cticlient.h"

namespace testpeers {

// A socket listening on a free loopback port, which goes into *port; the caller closes it.
inline int ListenOnLoopback(int backlog, int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, ::listen(fd, backlog));
    socklen_t len = sizeof addr;
    EXPECT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
    *port = ntohs(addr.sin_port);
    return fd;
}

// The frame of an OPEN_CONF for an ALL_EVENTS session (InvokeID 1).
inline std::vector<uint8_t> OpenConf() {
    BaseMSGPtr msg = catalog::CreateMessage(cticlient::MsgTypeByName("OPEN_CONF"));
    std::string error;
    for (const char* w : {"InvokeID=1", "ServiceMask=0x10", "MonitorID=0", "PGStatus=0", "CCTimestamp=0",
                          "PeripheralOnline=1", "PeripheralType=0xFFFF", "CTIAgentState=0xFFFF", "DepartmentID=0",
                          "SessionType=0"})
        EXPECT_TRUE(cticlient::SetField(*msg, w, &error)) << error;
    return cticlient::EncodeFrame(*msg, 24, &error);
}

}  // namespace testpeers
