// Giving up what a running logger does not need: the user it was started
// as, every capability it could regain, and the right to gain new ones.
#pragma once

#include "confine/sandbox.h"

#include <functional>
#include <string>

namespace voreld {

// Drops to user (and its groups). Clears the capability bounding set
// first, while that is still allowed, so that nothing the process runs
// later could get a capability back.
bool drop_to_user(const std::string &user, std::string &error);

// Empties the ambient capability set and the bounding set (where the
// process may) and sets no_new_privs.
bool forbid_new_privileges(std::string &error);

// Empties the effective, permitted and inheritable capability sets of this
// thread (and so of the threads it starts later): nothing after the
// source's opening needs one. Root stays the owner of its files, which is
// all that reopening them takes.
bool drop_capabilities(std::string &error);

// The order every run takes once its source is open (the group bound, the
// capture opened), while it has one thread: drop to user (when not empty),
// forbid new privileges, drop every capability, confine the file system to
// what policy names (Landlock), open the outputs (so that they are opened
// with the rights that reopen them later), then confine the system calls
// of every thread to what policy allows (seccomp). Stops at the first step
// that fails, with error set; open_outputs sets error itself. notice
// tells, once, what the kernel cannot confine.
bool confine(const std::string &user, const std::function<bool(std::string &)> &open_outputs,
             const SandboxPolicy &policy, std::string &notice, std::string &error);

} // namespace voreld
