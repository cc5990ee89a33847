#pragma once

namespace tarvex {

// Programs that move megabyte-sized messages call this first: it keeps freed large buffers in
// the heap for reuse instead of returning them to the system after every message, which on
// virtual machines makes each new message fault its memory in again.
void tuneAllocatorForLargeMessages();

} // namespace tarvex
