#include "kavren/hal/trusted_files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kavren::hal {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows on one path

// Calls a reentrant passwd or group lookup with a buffer that grows until the entry fits.
template <class Entry, class Lookup>
bool look_up(Entry* entry, std::vector<char>* buffer, Lookup lookup) {
  buffer->resize(4096);
  for (;;) {
    Entry* found = nullptr;
    const int failure = lookup(entry, buffer->data(), buffer->size(), &found);
    if (failure == ERANGE && buffer->size() < (1u << 20)) {
      buffer->resize(buffer->size() * 2);
      continue;
    }
    return failure == 0 && found != nullptr;
  }
}

// The user's private group: named as the user, the user's primary group, no other member listed.
bool private_group_of(uid_t user, gid_t gid) {
  passwd account = {};
  struct group entry = {};
  std::vector<char> account_buffer, group_buffer;
  if (!look_up(&account, &account_buffer,
               [&](passwd* out, char* b, size_t n, passwd** found) { return getpwuid_r(user, out, b, n, found); }) ||
      !look_up(&entry, &group_buffer,
               [&](struct group* out, char* b, size_t n, struct group** found) { return getgrgid_r(gid, out, b, n, found); })) {
    return false;
  }
  if (account.pw_gid != gid || std::strcmp(entry.gr_name, account.pw_name) != 0) return false;
  for (char** member = entry.gr_mem; *member != nullptr; ++member) {
    if (std::strcmp(*member, account.pw_name) != 0) return false;
  }
  return true;
}

std::string refused(const std::string& path, const std::string& why) { return "refused: " + path + " " + why; }

// "" when the user or root owns the object and nobody else can write it, else why not.
std::string judge(const std::string& path, const struct stat& st) {
  const uid_t user = geteuid();
  if (st.st_uid != user && st.st_uid != 0) return refused(path, "is owned by user " + std::to_string(st.st_uid));
  const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (sticky_folder) return "";
  if ((st.st_mode & S_IWOTH) != 0) return refused(path, "is writable by others");
  if ((st.st_mode & S_IWGRP) != 0 && !private_group_of(user, st.st_gid)) return refused(path, "is writable by its group");
  return "";
}

// Pushes the steps of a path onto the stack of steps to take, so that its first is taken next.
void push_steps(const std::string& path, std::vector<std::string>* steps) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  steps->insert(steps->end(), parts.rbegin(), parts.rend());
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parent_of(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

}  // namespace

std::string untrusted_folder(const std::string& folder) {
  std::string start = folder;
  if (start.empty() || start[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return std::string("cannot know the current folder: ") + std::strerror(errno);
    start = std::string(cwd) + "/" + start;
    free(cwd);
  }
  struct stat st = {};
  if (lstat("/", &st) != 0) return std::string("cannot read /: ") + std::strerror(errno);
  if (std::string why = judge("/", st); !why.empty()) return why;
  std::vector<std::string> steps;
  push_steps(start, &steps);
  std::string at = "/";  // every folder up to here has passed
  int links = 0;
  while (!steps.empty()) {
    const std::string step = steps.back();
    steps.pop_back();
    if (step == ".") continue;
    if (step == "..") {
      at = parent_of(at);
      continue;
    }
    const std::string next = joined(at, step);
    if (lstat(next.c_str(), &st) != 0) return "cannot read " + next + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return refused(next, "leads through too many symbolic links");
      std::string leads_to(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
      const ssize_t size = readlink(next.c_str(), leads_to.data(), leads_to.size());
      if (size <= 0 || size_t(size) >= leads_to.size()) return "cannot read the link " + next;
      leads_to.resize(size_t(size));
      if (leads_to[0] == '/') at.assign(1, '/');  // from the root again
      push_steps(leads_to, &steps);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return refused(next, "is not a folder");
    if (std::string why = judge(next, st); !why.empty()) return why;
    at = next;
  }
  return "";
}

int open_trusted_file(const std::string& path, std::string* error) {
  // Non-blocking, so that a pipe put in the file's place cannot hold the caller.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *error = errno == ELOOP ? refused(path, "is a symbolic link") : "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st = {};
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = "cannot read " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = refused(path, "is not a regular file");
  } else {
    why = judge(path, st);
  }
  if (why.empty()) return fd;
  close(fd);
  *error = why;
  return -1;
}

}  // namespace kavren::hal
