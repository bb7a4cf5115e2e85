/*
 * Runs the camera tool, parses the JSON it prints and returns the first entry that fits the
 * request. A failed run, output without a cams array and a request with no match each return an
 * empty id with the reason in error. Entries without a usable id are passed over.
 */
#include "camera_choice.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace kavren::demo {

namespace {

// The standard output of `program list`, or none when it did not run or exit 0.
bool run_list(const std::string& program, std::string& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("list"), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its copy of the write end, or the read below would never see the end
  // of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  char buf[4096];
  // Drained before waitpid: a child whose output fills the pipe blocks until somebody reads, so
  // waiting first could hang both.
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A text member of a listed camera; empty when it is missing or not text (the list is another
// program's output: read, never trusted).
std::string text_of(const nlohmann::json& cam, const char* key) {
  const auto it = cam.find(key);
  return it != cam.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

CameraChoice choose_camera(const std::string& cam_tool, const std::string& wanted_id, const std::string& wanted_name) {
  CameraChoice choice;
  std::string out;
  if (!run_list(cam_tool, out)) {
    choice.error = cam_tool + " list did not succeed";
    return choice;
  }
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  const auto json = nlohmann::json::parse(out, nullptr, false);
  if (json.is_discarded() || !json.contains("cams") || !json["cams"].is_array()) {
    choice.error = "kavren_cam list printed no camera list";
    return choice;
  }
  for (const auto& cam : json["cams"]) {
    const std::string id = text_of(cam, "id"), name = text_of(cam, "name");
    // A wanted id decides alone: with id A and name B, a camera named B with another id is not
    // taken. The name counts only when the id is empty, and with both empty the first camera fits.
    const bool wanted = !wanted_id.empty() ? id == wanted_id : wanted_name.empty() || name == wanted_name;
    if (wanted && !id.empty()) return {id, name, ""};
  }
  choice.error = wanted_id.empty() && wanted_name.empty() ? "no camera is listed"
                                                          : "camera " + (wanted_id.empty() ? wanted_name : wanted_id) + " is not listed";
  return choice;
}

}  // namespace kavren::demo
