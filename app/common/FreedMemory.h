#pragma once

namespace quillo {

// Hands the heap's free pages back to the system. Loading the store and building the first screens leave
// freed blocks between live ones; the allocator keeps them for later use, so a process that then sits idle
// would go on holding them. Worth calling once after such a burst, not in a loop: pages handed back are
// fresh page faults when the allocator needs them again.
void releaseFreedMemory();

} // namespace quillo
