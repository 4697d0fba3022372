#pragma once
// ConsoleCommand: the base of the listing and dump commands. It holds the "/trace" flag
// that every one of them accepts and prints through CommandOutput with it; the helpers
// below give the shapes the commands share (a walk of a locked table into a line array, a
// text built under the server lock).
#include <string>

#include "nuvlib/command.h"
#include "parlo/model/modelutil.h"
#include "parlo/ops/commandoutput.h"
#include "parlo/ops/listwalk.h"

class ConsoleCommand : public Command {
protected:
    // Declares "/trace"; a command calls it where the switch stands in its declaration order.
    void AddTraceSwitch() { AddSwitch(nullptr, "/trace", &m_Trace); }
    // The flag's value: FALSE when not given or given as "/notrace".
    bool Trace() const { return m_Trace.GetValue(); }
    // One text to the command's session (an empty one prints nothing).
    void Print(const std::string& text) {
        if (!text.empty()) CommandOutput(GetMonitorSession()).Print(text, Trace());
    }
    // The message when there is one, else each line of the array (no lock held).
    void PrintResult(const std::string& message, TextLines& lines) {
        CommandOutput out(GetMonitorSession());
        if (!message.empty())
            out.Print(message, Trace());
        else
            PrintTextLines(lines, out, Trace());
    }

private:
    ArgBOOL m_Trace;
};

// Walks the buckets of a table under `lock` (pausing as WalkLockedBuckets does) and adds a
// line for every element that `keep` accepts: first(bucket) gives a bucket's first element,
// next(element) the one after it.
template <class L, class First, class Next, class Keep>
void CollectTable(L& lock, int buckets, First&& first, Next&& next, Keep&& keep, TextLines& lines) {
    WalkLockedBuckets(lock, buckets, [&](int bucket) {
        for (auto* element = first(bucket); element != nullptr; element = next(element))
            if (keep(element)) AppendListLine(element, lines);
    });
}

// The same for a table of the server lock, every element.
template <class First, class Next>
void CollectServerTable(int buckets, First&& first, Next&& next, TextLines& lines) {
    CollectTable(model::ServerLock(), buckets, first, next, [](auto*) { return true; }, lines);
}

// What build() returns, built while the server lock is held.
template <class Build>
std::string UnderServerLock(Build&& build) {
    model::ServerLockGuard hold(model::ServerLock());
    return build();
}
