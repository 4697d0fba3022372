// parlo-console [--pipe NAME] [--run-dir DIR] [--linger SECONDS] [-c LINE]... [FILE]
// The operator's console of a running server: sends each line over the command pipe and
// prints the answer, which ends with an end-of-output message (a single NUL) and the prompt.
// The lines come from the -c options, then FILE; standard input only when neither is given.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "nuvlib/pipe.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kMessageMax = 4097;
// Two bytes the server does not read, the line and its NUL.
constexpr size_t kLineMax = kMessageMax - 3;
const std::string kPrompt(">>>>", 5);
const std::string kEndOfOutput(1, '\0');

constexpr int kExitDone = 0;
constexpr int kExitClosed = 1;
constexpr int kExitUsage = 2;

void Usage() {
    std::fprintf(stderr,
                 "usage: parlo-console [--pipe NAME] [--run-dir DIR] [--linger SECONDS] "
                 "[-c LINE]... [FILE]\n");
}

bool IsTerminateLine(const std::string& line) {
    const size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos) return false;
    const std::string word = line.substr(begin, line.find_first_of(" \t", begin) - begin);
    return word == "monitor_terminate" || word == "mterminate";
}

class Console {
public:
    Console(NamedPipeClient& pipe, bool terminal) : pipe_(pipe), terminal_(terminal) {}

    // Reads one message (timeoutMs < 0: no limit) and prints its text. 0 when one came,
    // 258 on time-out, else the pipe's error (the server went away).
    uint32_t Receive(int timeoutMs, std::string* message) {
        std::vector<char> buffer(kMessageMax + 1);
        uint32_t n = 0;
        const uint32_t rc = pipe_.Read(buffer.data(), kMessageMax + 1, &n, timeoutMs);
        if (rc != 0) return rc;
        message->assign(buffer.data(), n);
        if (*message != kEndOfOutput && *message != kPrompt) Print(*message);
        return 0;
    }
    // Prints the answer of the line just sent; true once its prompt has come.
    bool AwaitPrompt(bool firstPrompt) {
        bool ended = firstPrompt;  // the first prompt comes without an end-of-output message
        std::string message;
        for (;;) {
            if (Receive(-1, &message) != 0) return false;
            if (message == kEndOfOutput) ended = true;
            else if (ended && message == kPrompt) return true;
        }
    }
    bool Send(const std::string& line) {
        std::string message = "  " + line;
        message.push_back('\0');
        return pipe_.Write(message.data(), static_cast<uint32_t>(message.size())) == 0;
    }
    // Prints what arrives for `seconds`; false when the server closed the pipe.
    bool Linger(int64_t seconds) {
        const int64_t deadline = plat::DeadlineAfterMs(seconds * 1000);
        std::string message;
        for (;;) {
            const int64_t left = (deadline - plat::MonotonicNs()) / 1000000;
            if (left <= 0) return true;
            const uint32_t rc = Receive(static_cast<int>(std::min<int64_t>(left, 1000)), &message);
            if (rc == 258) continue;
            if (rc != 0) return false;
        }
    }
    // On a terminal: shows the prompt and prints what arrives (scheduled commands) until a
    // line is typed. False at the end of the input.
    bool ReadTerminalLine(std::string* line, bool* closed) {
        ShowPrompt();
        for (;;) {
            const size_t end = typed_.find('\n');
            if (end != std::string::npos) {
                *line = typed_.substr(0, end);
                typed_.erase(0, end + 1);
                return true;
            }
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {pipe_.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents) {
                std::string message;
                const uint32_t rc = Receive(0, &message);
                if (rc != 0 && rc != 258) {
                    *closed = true;
                    return false;
                }
                // A scheduled run's output ends with its end-of-output message.
                if (rc == 0 && message == kEndOfOutput) ShowPrompt();
            }
            if (fds[0].revents) {
                char chunk[1024];
                const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    if (typed_.empty()) return false;
                    *line = typed_;
                    typed_.clear();
                    return true;
                }
                typed_.append(chunk, static_cast<size_t>(n));
                // The terminal has echoed the line end.
                if (typed_.find('\n') != std::string::npos) {
                    promptShown_ = false;
                    atLineStart_ = true;
                }
            }
        }
    }

private:
    void Print(const std::string& message) {
        const std::string text = message.substr(0, message.find('\0'));
        if (text.empty()) return;
        // Output that comes while the prompt waits replaces the prompt's line.
        if (promptShown_) std::fputs("\r\033[K", stdout);
        promptShown_ = false;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        atLineStart_ = text.back() == '\n';
    }
    void ShowPrompt() {
        if (!terminal_ || promptShown_) return;
        std::fputs(atLineStart_ ? ">>>> " : "\n>>>> ", stdout);
        std::fflush(stdout);
        atLineStart_ = false;
        promptShown_ = true;
    }

    NamedPipeClient& pipe_;
    bool terminal_;
    bool atLineStart_ = true;
    bool promptShown_ = false;
    std::string typed_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string pipeName = "parlo\\parloCmdPipe";
    int64_t linger = 0;
    std::vector<std::string> commands;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--pipe" && hasValue) {
            pipeName = argv[++i];
        } else if (arg == "--run-dir" && hasValue) {
            // Read where NamedPipeSocketPath reads it.
            ::setenv("PARLO_RUN_DIR", argv[++i], 1);
        } else if (arg == "--linger" && hasValue) {
            char* end = nullptr;
            linger = std::strtoll(argv[++i], &end, 10);
            if (*end != '\0' || linger < 0 || linger > 86400) {
                Usage();
                return kExitUsage;
            }
        } else if (arg == "-c" && hasValue) {
            commands.push_back(argv[++i]);
        } else if (!arg.empty() && arg[0] != '-' && file.empty()) {
            file = arg;
        } else {
            Usage();
            return kExitUsage;
        }
    }
    std::ifstream fileInput;
    if (!file.empty()) {
        fileInput.open(file);
        if (!fileInput) {
            std::fprintf(stderr, "parlo-console: cannot read %s\n", file.c_str());
            return kExitUsage;
        }
    }
    const bool fromStdin = commands.empty() && file.empty();
    const bool terminal = fromStdin && ::isatty(STDIN_FILENO);

    NamedPipeClient pipe;
    if (pipe.Connect(pipeName) != 0) {
        std::fprintf(stderr, "no command pipe at %s\n", NamedPipeSocketPath(pipeName).c_str());
        return kExitUsage;
    }
    Console console(pipe, terminal);
    if (!console.AwaitPrompt(true)) return kExitClosed;

    size_t nextCommand = 0;
    bool lastWasTerminate = false;
    for (;;) {
        std::string line;
        bool closed = false;
        if (nextCommand < commands.size()) {
            line = commands[nextCommand++];
        } else if (fileInput.is_open()) {
            if (!std::getline(fileInput, line)) break;
        } else if (terminal) {
            if (!console.ReadTerminalLine(&line, &closed)) {
                if (closed) return lastWasTerminate ? kExitDone : kExitClosed;
                break;
            }
        } else if (fromStdin) {
            if (!std::getline(std::cin, line)) break;
        } else {
            break;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kLineMax) {
            std::fprintf(stderr, "parlo-console: line of %zu characters not sent (at most %zu)\n",
                         line.size(), kLineMax);
            continue;
        }
        if (!console.Send(line) || !console.AwaitPrompt(false))
            return lastWasTerminate || IsTerminateLine(line) ? kExitDone : kExitClosed;
        lastWasTerminate = IsTerminateLine(line);
    }
    (void)console.Linger(linger);
    return kExitDone;
}
