// The os module's objects (open files, processes, process outcomes and
// commands) and the pieces the module's members share with them. Only the
// os module's sources include this header.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "util/kxproc/kxproc.h"
#include "virla/callables.h"
#include "virla/object.h"

namespace orvane::virla::stdlib {

// A system mode in the module's portable layout, and back (permission and
// special bits only).
uint32_t ToPortableMode(mode_t mode);
mode_t FromPortableMode(uint32_t mode);

// stat of path (following links) as the module's five-entry map, or the
// failure as an Error value.
Obj StatResult(const std::string& path);

// The texts of an Array or ImmutableArray of Strings; Name is name followed
// by the element's index for an element that is not a String.
kx::Result<std::vector<std::string>> stringArray(std::span<Obj> elements, const std::string& name);

// The path of a program: file itself when it holds a "/", else the first
// executable of that name in the directories of PATH.
kx::Result<std::string> LookPath(const std::string& file);

// The file object over an open descriptor, which it owns.
Obj makeOSFile(int fd, std::string name);
// The process object of pid (pid < 0: a command never started); proc is
// its handle when the module started it.
Obj makeOSProcess(int64_t pid, std::shared_ptr<kxproc::Process> proc = nullptr);

// The module members of these objects.
ObjResult osExec(std::span<const Obj> args);
ObjResult osFindProcess(std::span<const Obj> args);
ObjResult osStartProcess(std::span<const Obj> args);

}  // namespace orvane::virla::stdlib
