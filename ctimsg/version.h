#pragma once
#include <cstdint>

// The newest protocol version: sessions decode versions 1 to this, and a message encoded at
// it keeps every field it has.
constexpr uint32_t kNewestCTIVersion = 24;
