#pragma once
// What the stand-in puts in the ResultCode and Flags of its answers to the server's OPC
// requests (statistics, call data, release, application data, device attributes, bad call,
// pre-call), set per request type by script lines:
//   answer-code TYPE CODE [flags=N]   answers of TYPE carry CODE (any 32-bit value, so that
//                                     codes outside the known table can be sent) and N
//   answer-none TYPE                  requests of TYPE are left unanswered
//   answer-default TYPE               back to ResultCode 0, Flags 0
// TYPE is the request's OPC type number. Safe to use from the receive and script threads.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace opcpeer {

// A script number: decimal, 0x hex or a negative 32-bit value, as its two's-complement word.
[[nodiscard]] bool ParseScriptNumber(const std::string& s, uint32_t* out);

struct AnswerRule {
    bool answer = true;
    uint32_t resultCode = 0;
    uint32_t flags = 0;
};

class AnswerRules {
public:
    // Whether `command` is one of the three script commands above.
    static bool Takes(const std::string& command);
    // Runs one of them; false with `error` for a bad line (the rules unchanged).
    [[nodiscard]] bool RunCommand(const std::vector<std::string>& args, std::string* error);
    // The rule for requests of `type` (the default when no line named it).
    AnswerRule For(uint32_t type) const;

private:
    mutable std::mutex mu_;
    std::map<uint32_t, AnswerRule> rules_;
};

}  // namespace opcpeer
