// How many client connections the HTTP server may keep open at once: what the process's limit
// on open files (RLIMIT_NOFILE) leaves after a reserve for everything else the service opens.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trevolo {

// Descriptors kept free for the rest of the service: standard streams, the listening socket,
// the server's event loops, the store's SQLite connections (a database, its journal and its
// shared-memory file each, about one connection per thread that runs handlers: the loops and
// the workers) and a sync's remote connections and files.
size_t DescriptorReserve(size_t loop_threads, size_t worker_threads);

// The connection cap for a limit of fd_limit open files (at least 4, even when the reserve
// takes everything: the server must still answer).
size_t ConnectionCap(uint64_t fd_limit, size_t loop_threads, size_t worker_threads);

// ConnectionCap() for the process's current soft limit.
size_t ConnectionCapForThisProcess(size_t loop_threads, size_t worker_threads);

}  // namespace trevolo
