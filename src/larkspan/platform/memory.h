// Handing freed memory back to the system.
#pragma once

namespace larkspan::platform {

// Returns the free parts of the process's heap to the system, so that memory
// a large short-lived structure took does not stay counted to the process.
// Does nothing where the C library cannot.
void release_free_memory();

}  // namespace larkspan::platform
