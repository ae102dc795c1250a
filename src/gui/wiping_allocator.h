// The toolkit keeps its own copies of what is typed into a field (its editing buffers,
// its input queue). Every block it allocates is overwritten with zeros before it goes
// back to the system, so a copy of a secret never outlives the block that held it.
#pragma once

namespace klov {

// For every toolkit context made afterwards (and the font builder). Call before the
// context is created.
void install_wiping_allocator();

}  // namespace klov
