/*
 * Builds the console's keyword table from tracekeywords.def and tests a keyword's bit in the EMS
 * user trace bits.
 */
#include "parlo/common/svrtrace.h"

#include <iterator>

#include "nuvlib/ems.h"

namespace {
// Each TRACE_KEYWORD entry becomes one row, in the .def's order, matching the TraceKeyword enum.
constexpr TraceKeywordRow kRows[] = {
#define TRACE_KEYWORD(id, name, bit) {name, bit},
#include "parlo/common/tracekeywords.def"
#undef TRACE_KEYWORD
};
}  // namespace

bool SVRTraceON(uint32_t bit) {
    if (bit == 0) {
        EMSTraceMessage("Error in SVRTraceON - Called with 0 Bit Value - Values must be 1-based - Returning Trace False");
        return false;
    }
    return EMSIsUserDataBitSet(bit);
}

std::span<const TraceKeywordRow> TraceKeywordRows() { return kRows; }
