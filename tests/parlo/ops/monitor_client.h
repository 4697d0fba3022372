#pragma once
// A client of the command pipe for in-process tests of the monitor server: it sends command
// lines as the console does (two ignored bytes, the line, a NUL) and reads the answers
// message by message; and a trace capture that keeps every EMS trace line.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "nuvlib/emsrecord.h"
#include "nuvlib/emsseams.h"
#include "nuvlib/pipe.h"
#include "tests/support/wait.h"

namespace opstest {

class MonitorClient {
public:
    // Connects to the pipe, retrying while the server is not listening yet.
    uint32_t Connect(const std::string& pipe) {
        uint32_t rc = 0;
        testsupport::WaitFor([&] { return (rc = client_.Connect(pipe)) == 0; }, 10000);
        return rc;
    }
    uint32_t Send(const std::string& line) {
        std::string message = "xx" + line;
        message.push_back('\0');
        return SendRaw(message);
    }
    uint32_t SendRaw(const std::string& bytes) {
        return client_.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // One message with its NUL; false when none came in time or the pipe failed (the error
    // is then in *error when given).
    bool Next(std::string* message, int timeoutMs = 20000, uint32_t* error = nullptr) {
        std::vector<char> buffer(8192);
        uint32_t n = 0;
        const uint32_t rc =
            client_.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &n, timeoutMs);
        if (error) *error = rc;
        if (rc != 0) return false;
        message->assign(buffer.data(), n);
        return true;
    }
    // The messages of one command up to and including the prompt.
    std::vector<std::string> Answer(int timeoutMs = 20000) {
        std::vector<std::string> messages;
        std::string m;
        while (Next(&m, timeoutMs)) {
            messages.push_back(m);
            if (m == std::string(">>>>", 5)) break;
        }
        return messages;
    }
    // The text of one command's answer: its messages without NULs, up to the end-of-output
    // message; the prompt is expected after it.
    std::string Run(const std::string& line) {
        EXPECT_EQ(0u, Send(line));
        return TextOf(Answer());
    }
    static std::string TextOf(const std::vector<std::string>& messages) {
        std::string text;
        size_t i = 0;
        for (; i < messages.size() && messages[i] != std::string(1, '\0'); ++i)
            text += messages[i].substr(0, messages[i].size() - 1);
        EXPECT_EQ(i + 2, messages.size()) << "no end-of-output message and prompt: " << text;
        return text;
    }
    void Close() { client_.Close(); }

private:
    NamedPipeClient client_;
};

// Every EMS trace line shown while the object lives.
class Traces {
public:
    Traces() {
        Reset();
        EMSInstallSeams(&kSeams);
    }
    ~Traces() { EMSInstallSeams(nullptr); }
    Traces(const Traces&) = delete;
    Traces& operator=(const Traces&) = delete;

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(Mutex());
        return Store();
    }
    bool Has(const std::string& line) {
        for (const std::string& l : Lines())
            if (l == line) return true;
        return false;
    }
    bool AwaitLine(const std::string& line, int64_t timeoutMs = 20000) {
        return testsupport::WaitFor([&] { return Has(line); }, timeoutMs);
    }
    static void Reset() {
        std::lock_guard<std::mutex> hold(Mutex());
        Store().clear();
    }

private:
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Store() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void Keep(const uint8_t* block, uint32_t length) {
        EMSParsedRecord parsed;
        if (!EMSParseRecord(block, length, &parsed)) return;
        std::string line;
        for (uint32_t i = 0; i < parsed.argCount; ++i) line += parsed.args[i];
        std::lock_guard<std::mutex> hold(Mutex());
        Store().push_back(line);
    }
    static constexpr EMSSeams kSeams = {Keep, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr};
};

}  // namespace opstest
