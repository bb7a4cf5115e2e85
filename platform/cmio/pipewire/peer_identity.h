// Internal: who a peer of the media server is. The server records each client's process ID from
// its socket credentials; the program running as that process is compared, file by file, with
// the programs listed as trusted next to this program. A client's claims about itself are never
// read.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kavren::cmio::pipewire {

// The file, in the folder of the running program, that lists the trusted programs: one per line,
// "<signing identifier> <executable path>", the path absolute or relative to that folder. Empty
// lines and lines starting with '#' are skipped.
inline constexpr char kTrustedClientsFile[] = "trusted-clients";

struct TrustedClient {
  std::string signing_identifier;
  dev_t device;
  ino_t inode;
};

// The trusted programs listed in folder/trusted-clients whose file exists; none when the file is
// missing.
std::vector<TrustedClient> read_trusted_clients(const std::string& folder);

// The signing identifier of the executable at path (compared by device and inode), or "" for a
// program that is not listed.
std::string signing_identifier_of_file(const std::string& path, const std::vector<TrustedClient>& trusted);

// The signing identifier of the process pid, from the list next to this program; "" for every
// program not listed there, and for a process that is gone.
std::string signing_identifier_of_process(pid_t pid);

}  // namespace kavren::cmio::pipewire
