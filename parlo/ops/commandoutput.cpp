/*
 * Sends each command text to MonitorPrint, or to the thread's captured MonitorOutput while a
 * ScopedCommandCapture lives; CommandText formats printf-style.
 */
#include "parlo/ops/commandoutput.h"

#include <cstdarg>
#include <cstdio>

#include "parlo/ops/monitorprint.h"

namespace {
// Per thread: a capture on one thread leaves other threads printing through MonitorPrint.
thread_local MonitorOutput* t_capture = nullptr;
}

void CommandOutput::Print(const std::string& text, bool trace) {
    if (t_capture != nullptr) {
        t_capture->Print(text, trace);
        return;
    }
    MonitorPrint(session_, text, trace);
}

ScopedCommandCapture::ScopedCommandCapture(MonitorOutput& capture) : previous_(t_capture) { t_capture = &capture; }

ScopedCommandCapture::~ScopedCommandCapture() { t_capture = previous_; }

std::string CommandText(const char* format, ...) {
    char text[256] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}
