// The file-system ruleset of a confined run (Landlock), through the raw
// system calls: glibc has no wrappers for them.
#include "confine/sandbox.h"

#include "confine/sanitizer.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace voreld {
namespace {

// The rights and fields that came after the kernel headers this builds
// against; their values are the kernel's ABI and never change.
constexpr uint64_t kTruncate = 1ULL << 14;         // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;         // ABI 5
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0; // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;       // ABI 6

// The ruleset's attributes as ABI 6 has them; an older kernel is given only
// the part it knows (handled_access_net from ABI 4, scoped from ABI 6).
struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};
constexpr size_t kAttrSizeV1 = sizeof(uint64_t);
constexpr size_t kAttrSizeV4 = 2 * sizeof(uint64_t);

// The file-system rights of each ABI: every one is handled, so that what
// no rule grants is refused.
constexpr uint64_t kRightsV1 =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;
struct AbiRights {
    int abi;
    uint64_t fs;
};
constexpr AbiRights kAbiRights[] = {
    {1, kRightsV1},
    {2, LANDLOCK_ACCESS_FS_REFER},
    {3, kTruncate},
    {5, kIoctlDev},
};
// The newest ABI whose features are used here; a newer kernel is used as
// this one.
constexpr int kNewestAbi = 6;

// What an older ABI leaves unconfined, told once at the start.
struct AbiGap {
    int abi; // the first ABI that confines it
    const char *what;
};
constexpr AbiGap kAbiGaps[] = {
    {3, "truncation"},
    {5, "ioctl on devices"},
    {6, "abstract Unix sockets and signals"},
};

constexpr uint64_t kReads = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// A folder of the outputs: its files made, read (the last byte of a log,
// a database's pages), written, truncated (SQLite's -wal) and removed, the
// folder itself opened (SQLite syncs it). No links across folders, no
// folders, no devices, FIFOs, sockets or symbolic links made.
constexpr uint64_t kFolderRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                   LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                                   LANDLOCK_ACCESS_FS_MAKE_REG | kTruncate;
// A device or FIFO written where it is.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE;

// What glibc's resolver reads on each lookup: the hosts file, the
// resolver's and the name service's configuration, and the address
// ordering rules.
constexpr const char *kResolverFiles[] = {"/etc/hosts", "/etc/resolv.conf", "/etc/nsswitch.conf",
                                          "/etc/host.conf", "/etc/gai.conf"};

long create_ruleset(const RulesetAttr *attr, size_t size, uint32_t flags) {
    return syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// Grants rights (as far as the ruleset handles them) beneath path, a
// folder or a file. A path that cannot be reached needs no rule: what was
// to be opened there says itself why it cannot be.
bool add_path(int ruleset, const std::string &path, uint64_t rights, uint64_t handled,
              std::string &error) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == EACCES || errno == ENOTDIR || errno == ELOOP) return true;
        error = "cannot confine the file system to " + path + ": " + std::strerror(errno);
        return false;
    }
    // A file takes only the rights of a file; a folder all of them.
    struct stat st;
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode))
        rights &= LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights & handled;
    rule.parent_fd = fd;
    const long r = rule.allowed_access == 0 ? 0
                                            : syscall(SYS_landlock_add_rule, ruleset,
                                                      LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    const int saved = errno;
    ::close(fd);
    if (r != 0) {
        error = "cannot confine the file system to " + path + ": " + std::strerror(saved);
        return false;
    }
    return true;
}

} // namespace

int landlock_abi() {
    const long abi = create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

bool restrict_files(const SandboxPolicy &policy, std::string &notice, std::string &error) {
    const int abi = landlock_abi();
    if (abi == 0) {
        notice = "notice: this kernel offers no Landlock; files are confined by the user's "
                 "rights alone";
        return true;
    }
    std::string gaps;
    for (const AbiGap &gap : kAbiGaps)
        if (abi < gap.abi) gaps += (gaps.empty() ? "" : ", ") + std::string(gap.what);
    if (!gaps.empty())
        notice = "notice: this kernel's Landlock is ABI " + std::to_string(abi) +
                 ", which leaves " + gaps + " unconfined";
    RulesetAttr attr{};
    for (const AbiRights &level : kAbiRights)
        if (abi >= level.abi) attr.handled_access_fs |= level.fs;
    if (policy.reads_anywhere) attr.handled_access_fs &= ~kReads;
    // Nothing here signals another process, nor talks to an abstract
    // socket but the service manager's when that is where it listens.
    if (abi >= 6) attr.scoped = (policy.abstract_unix ? 0 : kScopeAbstractUnix) | kScopeSignal;
    const size_t size = abi >= kNewestAbi ? sizeof attr : abi >= 4 ? kAttrSizeV4 : kAttrSizeV1;
    const long ruleset = create_ruleset(&attr, size, 0);
    if (ruleset < 0) {
        error = "cannot make the file-system ruleset: " + std::string(std::strerror(errno));
        return false;
    }
    const int fd = static_cast<int>(ruleset);
    const uint64_t handled = attr.handled_access_fs;
    bool ok = true;
    for (const std::string &folder : policy.write_folders)
        ok = ok && add_path(fd, folder, kFolderRights, handled, error);
    for (const std::string &file : policy.write_files)
        ok = ok && add_path(fd, file, kFileRights, handled, error);
    for (const std::string &file : policy.read_files)
        ok = ok && add_path(fd, file, LANDLOCK_ACCESS_FS_READ_FILE, handled, error);
    if (policy.name_lookup)
        for (const char *file : kResolverFiles)
            ok = ok && add_path(fd, file, LANDLOCK_ACCESS_FS_READ_FILE, handled, error);
#ifdef VORELD_SANITIZER_RUNTIME
    ok = ok && add_path(fd, "/proc", kReads, handled, error);
#endif
    if (ok && syscall(SYS_landlock_restrict_self, fd, 0) != 0) {
        error = "cannot confine the file system: " + std::string(std::strerror(errno));
        ok = false;
    }
    ::close(fd);
    return ok;
}

} // namespace voreld
