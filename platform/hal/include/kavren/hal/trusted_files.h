// Where a host takes plug-in code from. A plug-in runs inside the host, so its module and its
// description are taken only from files that nobody but the user the host runs as, or root, can
// have put there or changed: every folder on the way from / and the files themselves must be owned
// by that user or by root and writable by nobody else.
//
// Two kinds of write access still leave a path in the user's hands: a folder writable by others
// with its sticky bit set (as /tmp), where nobody else can rename or remove what lies in it; and a
// folder or file writable by its group when that group is the user's private group (named as the
// user, the user's primary group, no other members listed), as many systems give every user.
#pragma once

#include <string>

namespace kavren::hal {

// Checks every folder on the way from / to `folder`, and `folder` itself, following symbolic
// links as they come: a link lies in a folder already checked, and the folders its target leads
// through are checked in turn. "" when all pass, else the reason, naming the folder: "refused: /x
// is writable by others" (or "cannot read ..." when a step cannot be looked at).
std::string untrusted_folder(const std::string& folder);

// Opens a file of a checked folder for reading or loading without following a symbolic link at
// the last step; it must be a regular file that passes the same owner and writer checks. The
// descriptor (close-on-exec), or -1 with the reason in *error, in the same words.
int open_trusted_file(const std::string& path, std::string* error);

}  // namespace kavren::hal
