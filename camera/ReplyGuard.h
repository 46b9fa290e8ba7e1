// In front of the reply parser: what a rough bus puts before an answer (ringing, a transceiver
// turning round, bytes of noise) is taken off before the parser can read it as the start of a
// version text or a reply frame. Only bytes that cannot begin the answer the session waits for
// are dropped, and only while no answer has begun, so that on a clean bus the parser sees
// exactly what it saw without the guard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/SessionState.h"

namespace kes {

enum class ReplyEntry { kDvr, kDirect };

// Whether b can be the first byte of an answer of the family: a reply frame begins with its
// sync byte FF, a version text with a digit, the prefix 0F or a type letter (B, M, D, S).
bool CanBeginVersionText(uint8_t b);
bool CanBeginReplyFrame(uint8_t b);

// How many bytes at the start of this delivery are noise: none can begin an answer the session
// waits for now. 0 when nothing is awaited (the parser then keeps or skips bytes as it always
// has), when an answer has begun (a version text being collected, a reply frame half read) and
// while the direct entry's search watch counts every byte.
size_t LeadingNoise(const SessionState& s, ReplyEntry entry, const uint8_t* data, size_t length);

}  // namespace kes
