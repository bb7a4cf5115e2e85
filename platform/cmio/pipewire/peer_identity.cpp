// Signing identifiers from the trusted-clients file and /proc.
#include "peer_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace kavren::cmio::pipewire {
namespace {

// The folder of the running program.
std::string own_folder() {
  char path[PATH_MAX];
  // readlink() adds no terminator, so the returned length alone bounds the text.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  const std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  // For "/prog" the slash is at 0, and cutting there would give an empty folder name instead of
  // the root.
  return slash == std::string::npos || slash == 0 ? "/" : exe.substr(0, slash);
}

}  // namespace

std::vector<TrustedClient> read_trusted_clients(const std::string& folder) {
  std::vector<TrustedClient> out;
  std::ifstream file(folder + "/" + kTrustedClientsFile);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string identifier, path;
    if (!(fields >> identifier) || identifier[0] == '#') continue;
    // The rest of the line is the path, so it may contain spaces.
    std::getline(fields >> std::ws, path);
    if (path.empty()) continue;
    if (path[0] != '/') path = folder + "/" + path;
    struct stat st {};
    // Device and inode identify the file itself, so a symbolic link or another path to it matches
    // too. An entry that cannot be examined is left out.
    if (stat(path.c_str(), &st) == 0) out.push_back({identifier, st.st_dev, st.st_ino});
  }
  return out;
}

std::string signing_identifier_of_file(const std::string& path, const std::vector<TrustedClient>& trusted) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  for (const auto& t : trusted) {
    if (t.device == st.st_dev && t.inode == st.st_ino) return t.signing_identifier;
  }
  return "";
}

std::string signing_identifier_of_process(pid_t pid) {
  if (pid <= 0) return "";
  // stat() follows the /proc link to the program's file. The list is read again on each call, so a
  // changed list counts from the next call on.
  return signing_identifier_of_file("/proc/" + std::to_string(pid) + "/exe", read_trusted_clients(own_folder()));
}

}  // namespace kavren::cmio::pipewire
