#include "cli/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace voreld {
namespace {

// Drops every capability from the bounding set. Needs CAP_SETPCAP; a
// process without it has nothing to drop that it could use, since no_new_privs
// stops it from gaining capabilities through exec anyway.
bool clear_bounding_set(std::string &error) {
    for (int cap = 0;; ++cap) {
        const int held = prctl(PR_CAPBSET_READ, cap);
        if (held < 0) return true; // past the kernel's last capability
        if (held == 0) continue;
        if (prctl(PR_CAPBSET_DROP, cap) == 0) continue;
        if (errno == EPERM) return true;
        error = "cannot clear the capability bounding set: " + std::string(std::strerror(errno));
        return false;
    }
}

} // namespace

bool drop_to_user(const std::string &user, std::string &error) {
    errno = 0;
    const passwd *pw = getpwnam(user.c_str());
    if (pw == nullptr) {
        error = "--user: " +
                (errno != 0 ? std::string(std::strerror(errno)) : "no user named '" + user + "'");
        return false;
    }
    if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0) {
        error = "--user " + user + ": cannot switch to it: " + std::strerror(errno);
        return false;
    }
    if (!clear_bounding_set(error)) return false;
    if (setuid(pw->pw_uid) != 0) {
        error = "--user " + user + ": cannot switch to it: " + std::strerror(errno);
        return false;
    }
    if (pw->pw_uid != 0 && setuid(0) == 0) {
        error = "--user " + user + ": root could be regained after the switch";
        return false;
    }
    return true;
}

bool forbid_new_privileges(std::string &error) {
    // Kernels before 4.3 have no ambient set: nothing to clear there.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        error = "cannot clear the ambient capabilities: " + std::string(std::strerror(errno));
        return false;
    }
    if (!clear_bounding_set(error)) return false;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = "cannot set no_new_privs: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

bool confine(const std::string &user, const std::function<bool(std::string &)> &open_outputs,
             const SandboxPolicy &policy, std::string &error) {
    if (!user.empty() && !drop_to_user(user, error)) return false;
    if (!forbid_new_privileges(error)) return false;
    if (!open_outputs(error)) return false;
    return install_sandbox(policy, error);
}

} // namespace voreld
