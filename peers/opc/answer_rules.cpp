/*
 * Turns the answer-code, answer-none and answer-default script lines into one rule per request
 * type, kept in a map behind a mutex. RunCommand checks the whole line before it takes the lock,
 * so a rejected line never touches the map. For hands back a copy of the rule, or a default one
 * (answer with code 0 and flags 0) when no line named the type.
 */
#include "peers/opc/answer_rules.h"

#include <cerrno>
#include <cstdlib>

namespace opcpeer {

bool ParseScriptNumber(const std::string& s, uint32_t* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hex and leading-zero octal. errno is cleared first so that an
    // earlier error is not read as ERANGE. Trailing characters such as "5x" are rejected. "-1" is
    // stored as 0xFFFFFFFF, and "0x100000000" is refused.
    const long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno || *end || v < -2147483648LL || v > 0xFFFFFFFFLL) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool AnswerRules::Takes(const std::string& command) {
    return command == "answer-code" || command == "answer-none" || command == "answer-default";
}

bool AnswerRules::RunCommand(const std::vector<std::string>& args, std::string* error) {
    uint32_t type = 0;
    // A negative type wraps to a large word, so it fails the 0xFFFF limit too.
    if (args.size() < 2 || !ParseScriptNumber(args[1], &type) || type > 0xFFFF) {
        *error = args[0] + " needs a request type";
        return false;
    }
    AnswerRule rule;
    if (args[0] == "answer-none") {
        if (args.size() != 2) {
            *error = "answer-none takes only the type";
            return false;
        }
        rule.answer = false;
    } else if (args[0] == "answer-code") {
        if (args.size() < 3 || args.size() > 4 || !ParseScriptNumber(args[2], &rule.resultCode)) {
            *error = "answer-code TYPE CODE [flags=N]";
            return false;
        }
        // rfind(..., 0) tests for the prefix only. The number after "flags=" goes through the same
        // parser as CODE.
        if (args.size() == 4 &&
            (args[3].rfind("flags=", 0) != 0 || !ParseScriptNumber(args[3].substr(6), &rule.flags))) {
            *error = "answer-code TYPE CODE [flags=N]";
            return false;
        }
    } else if (args.size() != 2) {
        *error = "answer-default takes only the type";
        return false;
    }
    std::lock_guard<std::mutex> g(mu_);
    rules_[type] = rule;
    return true;
}

AnswerRule AnswerRules::For(uint32_t type) const {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = rules_.find(type);
    return it == rules_.end() ? AnswerRule{} : it->second;
}

}  // namespace opcpeer
