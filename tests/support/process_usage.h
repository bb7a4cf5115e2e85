// What a running process holds, read from /proc: its open file descriptors (all, or those whose
// target names a given text, such as a memfd's name) and its resident memory.
#pragma once

#include <sys/types.h>

#include <string>

namespace kavren::test {

// -1 when the process cannot be read (gone, or not ours).
int open_descriptors(pid_t pid, const std::string& target_part = "");
long resident_kib(pid_t pid);

}  // namespace kavren::test
