#pragma once
// What the console's listings share: the text line array they fill while they hold a table's
// lock, AppendListLine (one overload per kind of object), the printing of the array once
// every lock is released, and the walk of a locked hash table that lets the lock go for
// 10 ms after every 32nd bucket so the application thread is never held up for long.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "nuvlib/lockguard.h"

class Agent;
class Call;
class ClientCB;
class CTICSTADevice;
class CTICSTAMonitor;
class MRDomain;
class MonitorOutput;
class TerminalConfig;
class ThreadEntry;

// The text line array: owned lines, printed in order.
using TextLines = std::vector<std::string>;

// Appends the object's list line, and before it the list header of its kind when `lines` is
// still empty. A null object adds nothing. The caller holds the lock of the object's table:
// the server lock, "CallLock" for a call, "Thread Lock" for a thread.
void AppendListLine(Agent* agent, TextLines& lines);
void AppendListLine(Call* call, TextLines& lines);
void AppendListLine(ClientCB* client, TextLines& lines);
void AppendListLine(CTICSTADevice* device, TextLines& lines);
void AppendListLine(CTICSTAMonitor* monitor, TextLines& lines);
void AppendListLine(MRDomain* domain, TextLines& lines);
void AppendListLine(const ThreadEntry* thread, TextLines& lines);
// A terminal record's dump text (with its addresses when `detail`); never a header.
void AppendListLine(const TerminalConfig* record, TextLines& lines, bool detail);

// Prints each line with its own Print, in order, and empties the array; an empty array prints
// nothing. Call it with no lock held.
void PrintTextLines(TextLines& lines, MonitorOutput& out, bool trace);

namespace listwalk {
inline constexpr int kPauseEvery = 32;
inline constexpr int64_t kPauseMs = 10;
// The pause between two buckets: 10 ms on the clock of platform/clock.h unless a test
// installed its own (null restores the sleep). Any thread.
using Pause = void (*)();
void SetPause(Pause pause);
void PauseBetweenBuckets();
// Whether the walk pauses after bucket (or record) `index`: 0, 32, 64, ...
inline bool PausesAfter(int index) { return index % kPauseEvery == 0; }
}  // namespace listwalk

// Walks buckets 0 to buckets - 1 holding `lock`, calling visit(i) for each; after bucket i,
// when i is a multiple of 32, the lock is released, the walk pauses and takes it again. The
// lock is never released inside a bucket. The caller does not hold `lock` (a thread that
// holds it already keeps it through the pauses). L is a lock LockGuard takes.
template <class L, class Visit>
void WalkLockedBuckets(L& lock, int buckets, Visit&& visit) {
    LockGuard<L> hold(lock);
    for (int i = 0; i < buckets; ++i) {
        visit(i);
        if (!listwalk::PausesAfter(i)) continue;
        hold.Release();
        listwalk::PauseBetweenBuckets();
        hold.Acquire();
    }
}
