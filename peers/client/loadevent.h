#pragma once
// The event of the fan-out figures: one CALL_DELIVERED_EVENT with all ten call variables and
// ten ECC variables, stamped with its send time, so that a reader finds the delivery delay in
// the bytes it receives, whoever carried them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ctimsg/basemsg.h"

namespace parloload {

// Defines the ten ECC variables the event carries (once per process).
void DefineFanoutVariables();
// A valid CALL_DELIVERED_EVENT stamped with `stampNs` (owned by the caller).
BaseMSGPtr MakeFanoutEvent(int64_t stampNs);
// Restamps an event made by MakeFanoutEvent (and validates it again).
void StampFanoutEvent(BaseMSG& event, int64_t stampNs);
// The stamp found in `length` bytes of a received frame or payload, or -1: the first "@@"
// followed by 16 lower-case hex digits, wherever it lies, so that any event that carries the
// sender's stamp in any text is timed. Never reads past data + length.
int64_t FindStamp(const uint8_t* data, size_t length);
// Where that stamp lies: the offset of its "@@", or -1.
int64_t FindStampOffset(const uint8_t* data, size_t length);
// Writes `stampNs` as the 16 hex digits after the "@@" at `offset` (one FindStampOffset gave
// for these bytes); the length of the bytes does not change.
void WriteStamp(std::vector<uint8_t>& bytes, size_t offset, int64_t stampNs);

// A received frame kept to be sent again by another server: its bytes, and where its stamp
// lies (-1: it carries none).
struct SavedFrame {
    std::vector<uint8_t> bytes;
    int64_t stampAt = -1;
};
// The frames one sent event gave a reader: those that carry one stamp, and the unstamped
// ones just before them (a BEGIN_CALL_EVENT before the first event of a call).
using EventFrames = std::vector<SavedFrame>;
// Cuts frames received in order into events, by their stamps. Unstamped frames at the end
// join the last event; frames without any stamp make one event.
std::vector<EventFrames> GroupByEvent(const std::vector<std::vector<uint8_t>>& frames);
// Gives every stamped frame of `event` the stamp `stampNs`, in place.
void StampEvent(EventFrames& event, int64_t stampNs);
// The file name of the `index`th frame a reader saves, of CTI type `type`: "007-9.bin", so
// that the names sort in arrival order and show the type.
std::string SavedFrameName(int index, uint32_t type);

}  // namespace parloload
