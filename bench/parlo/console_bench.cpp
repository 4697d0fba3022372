// console_bench [--pipe NAME] [--count N] [--sessions N]
// The command pipe's speed. Without --pipe it serves the pipe in this process, with a
// command that prints a status-sized text (bench_text), and measures the round trip from
// sending a line to its prompt on one session and on --sessions at once (median and p99),
// then the rate at which a 1 MB text reaches the client through MonitorPrint in 4097-byte
// messages. With --pipe it measures the round trip of `status` against a running server
// (PARLO_RUN_DIR=var/run for ./run's).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nuvlib/command.h"
#include "nuvlib/pipe.h"
#include "parlo/ops/monitorprint.h"
#include "parlo/ops/monitorserver.h"
#include "platform/clock.h"

namespace {

const std::string kPrompt(">>>>", 5);
const std::string kNul(1, '\0');

class BenchText : public Command {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddArg("Size", &size_);
        Command::DefineArgs();
    }
    void Execute() override {
        MonitorPrint(GetMonitorSession(), std::string(static_cast<size_t>(size_.GetValue()), 's'),
                     false);
    }

private:
    ArgNumber size_;
};
PARLO_REGISTER_COMMAND(BenchText, "bench_text", "btext", "Print a text of the given size.");

struct Session {
    NamedPipeClient pipe;
    std::vector<char> buffer = std::vector<char>(8192);

    bool Open(const std::string& name) {
        for (int i = 0; i < 100; ++i) {
            if (pipe.Connect(name) == 0) return AwaitPrompt(true, nullptr);
            plat::SystemSleepMs(50);
        }
        return false;
    }
    bool Send(const std::string& line) {
        std::string m = "  " + line + kNul;
        return pipe.Write(m.data(), static_cast<uint32_t>(m.size())) == 0;
    }
    // Reads to the prompt; the bytes of text received are added to *bytes.
    bool AwaitPrompt(bool first, size_t* bytes) {
        bool ended = first;
        for (;;) {
            uint32_t n = 0;
            if (pipe.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &n, 30000) != 0)
                return false;
            if (n == 1 && buffer[0] == '\0') {
                ended = true;
            } else if (ended && n == 5 && std::memcmp(buffer.data(), kPrompt.data(), 5) == 0) {
                return true;
            } else if (bytes) {
                *bytes += n - 1;
            }
        }
    }
};

// Round trips of `line` on `sessions` sessions at once, `count` on each; the times in ns.
std::vector<int64_t> RoundTrips(const std::string& pipe, const std::string& line, int sessions,
                                int count) {
    std::vector<std::vector<int64_t>> times(static_cast<size_t>(sessions));
    std::vector<std::thread> threads;
    for (int s = 0; s < sessions; ++s) {
        threads.emplace_back([&, s] {
            Session session;
            if (!session.Open(pipe)) {
                std::fprintf(stderr, "console_bench: no command pipe at %s\n",
                             NamedPipeSocketPath(pipe).c_str());
                std::exit(2);
            }
            auto& mine = times[static_cast<size_t>(s)];
            mine.reserve(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                const int64_t t0 = plat::MonotonicNs();
                if (!session.Send(line) || !session.AwaitPrompt(false, nullptr)) std::exit(1);
                mine.push_back(plat::MonotonicNs() - t0);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<int64_t> all;
    for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    return all;
}

void Report(const char* what, const std::vector<int64_t>& sorted) {
    if (sorted.empty()) return;
    const auto at = [&](double q) {
        return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
    };
    std::printf("%-40s %8zu round trips  median %7.1f us  p99 %7.1f us\n", what, sorted.size(),
                static_cast<double>(at(0.5)) / 1000.0, static_cast<double>(at(0.99)) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string pipe;
    int count = 10000;
    int sessions = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--pipe")) pipe = argv[i + 1];
        else if (!std::strcmp(argv[i], "--count")) count = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--sessions")) sessions = std::max(1, std::atoi(argv[i + 1]));
    }
    std::string line = "status";
    if (pipe.empty()) {
        MonitorServer::Init("\\bench", "console");
        pipe = MonitorServer::Instance()->PipeName();
        line = "bench_text 400";
    }
    Report(("'" + line + "', 1 session").c_str(), RoundTrips(pipe, line, 1, count));
    Report(("'" + line + "', " + std::to_string(sessions) + " sessions at once").c_str(),
           RoundTrips(pipe, line, sessions, count));
    if (line != "status") {
        Session session;
        if (!session.Open(pipe)) return 2;
        const int rounds = 20;
        size_t bytes = 0;
        const int64_t t0 = plat::MonotonicNs();
        for (int i = 0; i < rounds; ++i) {
            if (!session.Send("bench_text 1048576") || !session.AwaitPrompt(false, &bytes)) return 1;
        }
        const double seconds = static_cast<double>(plat::MonotonicNs() - t0) / 1e9;
        std::printf("%-40s %8d x 1 MB  %.1f MB/s (%zu bytes received)\n", "1 MB through MonitorPrint",
                    rounds, static_cast<double>(bytes) / 1048576.0 / seconds, bytes);
    }
    return 0;
}
