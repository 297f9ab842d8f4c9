// The allocator's settings of every program of the system, and the return
// of its free memory to the system. After a burst that freed much (a large
// commit, a hostile connection's calls), the freed pages stay in the
// process, spread among chunks still in use, until asked back; RSS then
// stays at the burst's peak.
#pragma once

namespace orvane::kxos {

// Gives the allocator's pages that hold no live chunk back to the system.
// Walks the allocator's free memory under its locks: for after a rare
// burst, never on a hot path.
void ReturnFreeMemory();

// The allocator as every program of the system runs it. The programs link
// a thread-caching allocator (see cmake/dependencies.cmake), and these
// settings are glibc's, for a process without it (the tests, the sanitizer
// builds):
// - a few arenas for all of its threads: by default every thread that finds
//   the arenas busy gets one of its own, up to 8 a CPU, and a burst of calls
//   over the server's pool leaves its freed memory spread over a hundred
//   arenas that are seldom given back;
// - no fast bins: while any small freed chunk waits in one, every request of
//   1 KiB or more first merges them all, under its arena's lock, and a small
//   transaction makes several such requests among hundreds of small ones.
//   The small requests still come from each thread's own cache, without a
//   lock.
// REQUIRES: at the program's start, before its threads.
inline constexpr int kServerAllocatorArenas = 4;
void SetUpAllocator(int arenas = kServerAllocatorArenas);

}  // namespace orvane::kxos
