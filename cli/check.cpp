#include "cli/check.h"

#include "cli/config_file.h"
#include "outputs/destinations/kind.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace voreld {
namespace {

// Who the run writes as: --user's, or this process's.
struct Writer {
    uid_t uid;
    std::vector<gid_t> groups;
};

bool writer_of(const Options &opts, Writer &writer, std::string &fault) {
    if (opts.user.empty()) {
        writer.uid = geteuid();
        writer.groups.push_back(getegid());
        const int n = getgroups(0, nullptr);
        std::vector<gid_t> more(n > 0 ? n : 0);
        if (n > 0 && getgroups(n, more.data()) == n)
            writer.groups.insert(writer.groups.end(), more.begin(), more.end());
        return true;
    }
    errno = 0;
    const passwd *pw = getpwnam(opts.user.c_str());
    if (pw == nullptr) {
        fault = "--user: " + (errno != 0 ? std::string(std::strerror(errno))
                                         : "no user named '" + opts.user + "'");
        return false;
    }
    writer.uid = pw->pw_uid;
    int n = 64;
    writer.groups.resize(n);
    if (getgrouplist(pw->pw_name, pw->pw_gid, writer.groups.data(), &n) < 0) {
        writer.groups.resize(n);
        getgrouplist(pw->pw_name, pw->pw_gid, writer.groups.data(), &n);
    }
    writer.groups.resize(n);
    return true;
}

// By the mode bits alone: the run has dropped every capability by the
// time it opens anything, root's too.
bool may(const Writer &w, const struct stat &st, mode_t user_bits, mode_t group_bits,
         mode_t other_bits) {
    if (st.st_uid == w.uid) return (st.st_mode & user_bits) == user_bits;
    for (const gid_t g : w.groups)
        if (st.st_gid == g) return (st.st_mode & group_bits) == group_bits;
    return (st.st_mode & other_bits) == other_bits;
}

// A file that is appended to or made: its folder is there and may be
// written, and the file itself, when it is there.
void check_file(const std::string &what, const std::string &path, const Writer &w,
                const std::string &as, std::vector<std::string> &faults) {
    const std::string folder = folder_of(path);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        faults.push_back(what + ": no folder " + folder);
        return;
    }
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            faults.push_back(what + ": " + path + " is a folder");
        } else if (!may(w, st, S_IWUSR, S_IWGRP, S_IWOTH)) {
            faults.push_back(what + ": " + as + " may not write " + path);
        }
        if (!S_ISREG(st.st_mode)) return; // a device or FIFO is written where it is
    }
    ::stat(folder.c_str(), &st);
    // Made, or rotated and made again, in its folder.
    if (!may(w, st, S_IWUSR | S_IXUSR, S_IWGRP | S_IXGRP, S_IWOTH | S_IXOTH))
        faults.push_back(what + ": " + as + " may not write in " + folder);
}

} // namespace

std::vector<std::string> check_places(const Options &opts,
                                      const std::vector<DestinationSpec> &specs) {
    std::vector<std::string> faults;
    if (opts.source == Options::Source::File && opts.read_path != "-" &&
        access(opts.read_path.c_str(), R_OK) != 0)
        faults.push_back("--read " + opts.read_path + ": " + std::strerror(errno));
    Writer writer;
    std::string fault;
    if (!writer_of(opts, writer, fault)) {
        faults.push_back(fault);
        return faults;
    }
    const std::string as = opts.user.empty() ? "this user" : "user " + opts.user;
    const bool connect = opts.check == Options::Check::Connect;
    for (const DestinationSpec &spec : specs) {
        const std::string what = "--output " + spec.name;
        // Where the run will write: what the confinement is told to allow.
        DestinationNeeds needs;
        spec.kind->needs(spec, needs);
        if (!needs.write_folders.empty() || !needs.write_files.empty())
            check_file(what, spec.target, writer, as, faults);
        std::string why;
        if (spec.kind->probe != nullptr && !spec.kind->probe(spec, connect, why))
            faults.push_back(why);
    }
    if (!opts.metrics.empty()) check_file("--metrics", opts.metrics, writer, as, faults);
    return faults;
}

int check_result(const Options &opts, const std::vector<std::string> &faults,
                 void (*say)(const std::string &line)) {
    for (const std::string &f : faults)
        say(f);
    if (!faults.empty()) return 2;
    const std::string text = config_text(opts);
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace voreld
