#pragma once
// A capture file taken apart, for the tests that check what a capture recorded.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "tests/support/test_env.h"

namespace capturetest {

// A capture file taken apart: `valid` when every byte keeps the layout, `ended` when the two
// end stamps close it.
struct CaptureFile {
    bool valid = false;
    bool ended = false;
    uint64_t startTime = 0;
    std::vector<std::string> frames;
    size_t size = 0;
};

inline uint32_t Le32(const std::string& b, size_t at) {
    return plat::LoadLE32(reinterpret_cast<const uint8_t*>(b.data()) + at);
}

inline CaptureFile ReadCapture(const std::filesystem::path& path) {
    CaptureFile f;
    if (!std::filesystem::exists(path)) return f;
    const std::string b = testsupport::ReadFile(path);
    f.size = b.size();
    if (b.size() < 20 || Le32(b, 0) != 0x11111111 || Le32(b, 4) != 0x03030303 || Le32(b, 8) != 0x33333333) return f;
    f.startTime = Le32(b, 12) | uint64_t{Le32(b, 16)} << 32;
    size_t at = 20;
    while (at + 8 <= b.size()) {
        if (Le32(b, at) == 0x66666666) {
            f.ended = Le32(b, at + 4) == 0x22222222 && at + 8 == b.size();
            f.valid = f.ended;
            return f;
        }
        if (Le32(b, at) != 0x77777777 || at + 16 > b.size()) return f;
        const uint32_t length = Le32(b, at + 4);
        if (at + 24 + length > b.size() || Le32(b, at + 16 + length) != length ||
            Le32(b, at + 20 + length) != 0x88888888)
            return f;
        f.frames.push_back(b.substr(at + 16, length));
        at += 24 + length;
    }
    f.valid = at == b.size();
    return f;
}

inline uint32_t FrameType(const std::string& frame) {
    return frame.size() >= 8 ? plat::LoadBE32(reinterpret_cast<const uint8_t*>(frame.data()) + 4) : 0;
}

}  // namespace capturetest
