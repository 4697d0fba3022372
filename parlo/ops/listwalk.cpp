/*
 * Fills the text line arrays of the console listings, header first, and later prints and frees
 * them. It also holds the pause used between bucket groups of a locked table walk, which a test
 * can swap out through an atomic function pointer.
 */
#include "parlo/ops/listwalk.h"

#include "parlo/app/clientcb.h"
#include "parlo/app/monitoroutput.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/mrdomain.h"
#include "parlo/model/terminalconfig.h"
#include "parlo/server/threadmgr.h"
#include "platform/clock.h"

namespace {
std::atomic<listwalk::Pause> g_pause{nullptr};

// The header callable runs only for the first line of an array, so each listing builds its header
// once; the line callable runs every time.
template <class Header, class Line>
void Append(TextLines& lines, Header&& header, Line&& line) {
    if (lines.empty()) lines.push_back(header());
    lines.push_back(line());
}
}  // namespace

void AppendListLine(Agent* agent, TextLines& lines) {
    if (agent == nullptr) return;
    Append(lines, [] { return Agent::GetListHeader(); }, [&] { return agent->GetListEntry(); });
}

void AppendListLine(Call* call, TextLines& lines) {
    if (call == nullptr) return;
    Append(lines, [&] { return call->GetListHeader(); }, [&] { return call->GetListEntry(); });
}

void AppendListLine(ClientCB* client, TextLines& lines) {
    if (client == nullptr) return;
    Append(lines, [] { return ClientCB::GetListHeader(); }, [&] { return ClientCB::GetListEntry(client); });
}

void AppendListLine(CTICSTADevice* device, TextLines& lines) {
    if (device == nullptr) return;
    Append(lines, [&] { return device->GetListHeader(); }, [&] { return device->GetListEntry(); });
}

void AppendListLine(CTICSTAMonitor* monitor, TextLines& lines) {
    if (monitor == nullptr) return;
    Append(lines, [&] { return monitor->GetListHeader(); }, [&] { return monitor->GetListEntry(); });
}

void AppendListLine(MRDomain* domain, TextLines& lines) {
    if (domain == nullptr) return;
    Append(lines, [] { return MRDomain::GetListHeader(); }, [&] { return domain->GetListEntry(); });
}

void AppendListLine(const ThreadEntry* thread, TextLines& lines) {
    if (thread == nullptr) return;
    Append(lines, [&] { return thread->GetListHeader(); }, [&] { return thread->GetListLine(); });
}

// Terminal records skip Append, so they never get a header line.
void AppendListLine(const TerminalConfig* record, TextLines& lines, bool detail) {
    if (record == nullptr) return;
    lines.push_back(TerminalConfig::GetDumpString(*record, detail));
}

void PrintTextLines(TextLines& lines, MonitorOutput& out, bool trace) {
    for (std::string& line : lines) {
        out.Print(line, trace);
        // Each printed line's storage is freed at once, and the swap after the loop releases the
        // array's capacity as well as its contents.
        std::string().swap(line);
    }
    TextLines().swap(lines);
}

namespace listwalk {
void SetPause(Pause pause) { g_pause.store(pause); }

void PauseBetweenBuckets() {
    // An installed pause replaces the sleep entirely.
    if (Pause pause = g_pause.load()) {
        pause();
        return;
    }
    plat::SleepForMs(kPauseMs);
}
}  // namespace listwalk
