#pragma once
// Console commands run in this process beside a Server, without a monitor session: what a
// command prints goes to the EMS trace, which the server fixture keeps.
#include <string>

#include "nuvlib/reader.h"
#include "parlo/ops/monitorserver.h"
#include "tests/parlo/server/server_fixture.h"

namespace opstest {

class CommandTest : public srvtest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // Without a session, MonitorPrint traces what it is given once the server exists.
        MonitorServer::Init("ZUR\\parlo", "parlo");
        srvtest::Events::Take();
    }
    // Runs one command line; the reader's errors, then the texts printed and traced.
    std::string Run(const std::string& line) {
        srvtest::Events::Take();
        std::string text;
        reader_.ExecuteLine(line.c_str(), nullptr, &text);
        for (const srvtest::Event& e : srvtest::Events::Take()) text += e.Text() + "\n";
        return text;
    }
    Reader reader_;
};

}  // namespace opstest
