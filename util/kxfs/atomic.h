// Files written to be kept: replaced as one step that a crash of the process
// or of the machine cannot leave half done. Used by every file the server and
// its tools write to keep (token files, generated TLS pairs, written
// configuration, state files, the restore's swap).
//
// Thread safety: the functions may be called from any thread; two writers of
// one path end with one of the two contents whole.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::kxfs {

struct WriteFileAtomicOpts {
  // Exactly the mode of the new file, the umask not applying.
  uint32_t mode = 0600;
  // An existing path is kept and the call fails matching kxos::ErrExist.
  bool keep_existing = false;
};

// WriteFileAtomic writes data to a new file beside path, syncs it, renames it
// over path and syncs path's directory: after it returns, path holds data
// across a crash of the machine; a reader sees the old content or the new,
// never a part. On failure path is as it was and no temporary file is left.
// Errors are the failed operation's path error on path ("open /x/f: no such
// file or directory", "write /x/f: no space left on device").
[[nodiscard]] kxerr::Error WriteFileAtomic(std::string_view path, std::string_view data,
                                           WriteFileAtomicOpts opts = {});

// SyncDir makes the entries of the directory dir durable (an entry renamed
// or created in it).
[[nodiscard]] kxerr::Error SyncDir(std::string_view dir);

}  // namespace orvane::kxfs
