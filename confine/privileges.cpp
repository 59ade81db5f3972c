#include "confine/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

// The threads of this process, from /proc/self/status; 0 when that cannot
// be read (no /proc).
unsigned thread_count() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char *at = std::strstr(text, "\nThreads:");
    return at != nullptr ? static_cast<unsigned>(std::strtoul(at + 9, nullptr, 10)) : 0;
}

// Capabilities and Landlock hold for the thread that takes them and the
// threads it starts afterwards, not for one that already runs.
bool single_threaded(std::string &error) {
    const unsigned threads = thread_count();
    if (threads <= 1) return true;
    error = "cannot confine the run: " + std::to_string(threads) + " threads already run";
    return false;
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

bool drop_capabilities(std::string &error) {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capset, &header, none) != 0) {
        error = "cannot drop the capabilities: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

bool confine(const std::string &user, const std::function<bool(std::string &)> &open_outputs,
             const SandboxPolicy &policy, std::string &notice, std::string &error) {
    if (!single_threaded(error)) return false;
    if (!user.empty() && !drop_to_user(user, error)) return false;
    if (!forbid_new_privileges(error) || !drop_capabilities(error)) return false;
    // The time zone is read now, while its file can still be read.
    tzset();
    // The outputs are opened under the rules that reopen them later, and
    // any thread they start is confined with them.
    if (!restrict_files(policy, notice, error) || !open_outputs(error)) return false;
    return install_sandbox(policy, error);
}

} // namespace voreld
