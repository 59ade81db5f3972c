#include "outputs/destinations/pcap/pcap_destination.h"

#include "outputs/destinations/big_endian.h"

#include <linux/netfilter/nfnetlink_log.h>

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace voreld {
namespace {

constexpr size_t kBufferSize = 1024 * 1024;
constexpr size_t kFileHeader = 24;
constexpr size_t kRecordHeader = 16;
constexpr uint32_t kMagic = 0xa1b2c3d4; // microseconds, in the writer's byte order
constexpr uint32_t kLinkNflog = 239;
constexpr size_t kTlvHeader = 4;
// A TLV's length is 16 bits and counts its header.
constexpr size_t kMaxTlvValue = 65535 - kTlvHeader;

void store_u16(uint8_t *p, uint16_t v) {
    std::memcpy(p, &v, 2);
}
void store_u32(uint8_t *p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
uint32_t load_u32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// One TLV at o, its length and type in our byte order (as a capture of
// this machine holds them), padded to four bytes; returns where the next
// begins.
uint8_t *put_tlv(uint8_t *o, uint16_t type, const void *value, size_t n) {
    store_u16(o, static_cast<uint16_t>(kTlvHeader + n));
    store_u16(o + 2, type);
    if (n != 0) std::memcpy(o + kTlvHeader, value, n);
    const size_t padded = (kTlvHeader + n + 3) & ~size_t{3};
    std::memset(o + kTlvHeader + n, 0, padded - kTlvHeader - n);
    return o + padded;
}

void file_header(uint8_t *h) {
    store_u32(h, kMagic);
    store_u16(h + 4, 2); // version 2.4
    store_u16(h + 6, 4);
    store_u32(h + 8, 0);  // time zone: UTC
    store_u32(h + 12, 0); // accuracy
    store_u32(h + 16, PcapDestination::kSnapLength);
    store_u32(h + 20, kLinkNflog);
}

bool write_all(int fd, const uint8_t *p, size_t n, size_t &done) {
    done = 0;
    while (done < n) {
        const ssize_t r = ::write(fd, p + done, n - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            if (r == 0) errno = EIO;
            return false;
        }
    }
    return true;
}

bool cut_to(int fd, off_t size) {
    int r;
    do {
        r = ::ftruncate(fd, size);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}


// A record as voreld writes them, whole at rec (n bytes available): its
// header (caplen = len, within the snap length) and an NFLOG body whose
// attributes fill it exactly. Its size, or 0 when it is not one.
size_t our_record(const uint8_t *rec, size_t n) {
    if (n < kRecordHeader + 4) return 0;
    const uint32_t caplen = load_u32(rec + 8);
    if (caplen != load_u32(rec + 12) || caplen > PcapDestination::kSnapLength || caplen < 4 ||
        n - kRecordHeader < caplen)
        return 0;
    const uint8_t *body = rec + kRecordHeader;
    if ((body[0] != AF_INET && body[0] != AF_INET6) || body[1] != 0) return 0;
    size_t at = 4;
    while (at < caplen) {
        if (caplen - at < kTlvHeader) return 0;
        uint16_t len;
        std::memcpy(&len, body + at, 2);
        if (len < kTlvHeader) return 0;
        at += (static_cast<size_t>(len) + 3) & ~size_t{3};
    }
    return at == caplen ? kRecordHeader + caplen : 0;
}

// Whether a record's header could start at rec, its record running past
// the n bytes there (the cut last record): a whole header says so; a part
// of one cannot be told from anything else, and is taken.
bool cut_record(const uint8_t *rec, size_t n) {
    if (n < kRecordHeader) return true;
    const uint32_t caplen = load_u32(rec + 8);
    return caplen <= PcapDestination::kSnapLength && caplen == load_u32(rec + 12) &&
           n - kRecordHeader < caplen;
}

} // namespace

// Where the records of the file end whole, found in the room of its last
// two records: every place there that begins a chain of our records ends
// it at the end of the file, or at a cut record there, and all of them at
// the same place, as the true records do. Anything else (another writer's
// records, bytes of a payload that look like records and disagree) has
// the file walked from its start instead.
bool PcapDestination::whole_end(int fd, uint64_t size, uint64_t &end, std::string &why) {
    const uint64_t window = std::min<uint64_t>(size - kFileHeader, 2 * kMaxRecord + kRecordHeader);
    end = size;
    if (window == 0) return true;
    const uint64_t from = size - window;
    std::vector<uint8_t> tail(window);
    if (::pread(fd, tail.data(), window, static_cast<off_t>(from)) != static_cast<ssize_t>(window)) {
        why = std::string("cannot read it: ") + std::strerror(errno);
        return false;
    }
    bool found = false, agree = true;
    for (size_t start = 0; start < window && agree; ++start) {
        size_t at = start;
        size_t whole = 0;
        while (at < window) {
            const size_t n = our_record(tail.data() + at, window - at);
            if (n == 0) break;
            at += n;
            ++whole;
        }
        // A chain begins with a whole record, or is the file's first
        // record, cut.
        if (whole == 0 && from + start != kFileHeader) continue;
        if (at != window && !cut_record(tail.data() + at, window - at)) continue;
        if (found && from + at != end) agree = false;
        found = true;
        end = from + at;
    }
    if (found && agree) return true;
    // Records not of ours: walk them all.
    uint64_t at = kFileHeader;
    while (at < size) {
        uint8_t h[kRecordHeader];
        if (size - at < kRecordHeader) break;
        if (::pread(fd, h, kRecordHeader, static_cast<off_t>(at)) != kRecordHeader) {
            why = std::string("cannot read it: ") + std::strerror(errno);
            return false;
        }
        const uint32_t caplen = load_u32(h + 8);
        if (caplen > kSnapLength) {
            why = "the record at byte " + std::to_string(at) + " is damaged";
            return false;
        }
        if (size - at - kRecordHeader < caplen) break;
        at += kRecordHeader + caplen;
    }
    end = at;
    return true;
}

PcapDestination::PcapDestination(std::string name, std::string path, uint16_t group)
    : Destination(std::move(name)), path_(std::move(path)), group_(group) {}

PcapDestination::~PcapDestination() {
    if (fd_ >= 0) ::close(fd_);
    if (sock_ >= 0) ::close(sock_);
}

// Opens the file for appending (created 0640; no symbolic link, a regular
// file owned by the running user, as for line files). A new file gets the
// header; an existing one must be ours to append to, and a record that an
// earlier run left cut (killed inside a write) is cut away.
int PcapDestination::open_file(std::string &why, std::string &notice) {
    constexpr int flags =
        O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    int fd;
    do {
        fd = ::open(path_.c_str(), flags, 0640);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        why = errno == ELOOP ? "it is a symbolic link, which is not followed"
                             : std::string(std::strerror(errno));
        return -1;
    }
    const auto refuse = [&](std::string text) {
        why = std::move(text);
        ::close(fd);
        return -1;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    if (st.st_uid != ::geteuid())
        return refuse("owned by uid " + std::to_string(st.st_uid) +
                      ", not by the running user (uid " + std::to_string(::geteuid()) + ")");
    ::fcntl(fd, F_SETFL, O_APPEND);

    uint8_t ours[kFileHeader];
    file_header(ours);
    const auto size = static_cast<uint64_t>(st.st_size);
    uint8_t have[kFileHeader];
    if (size > 0 && ::pread(fd, have, std::min<uint64_t>(size, kFileHeader), 0) !=
                        static_cast<ssize_t>(std::min<uint64_t>(size, kFileHeader)))
        return refuse(std::string("cannot read its header: ") + std::strerror(errno));
    if (size > 0 && size < kFileHeader) {
        // Only our own header, cut, is taken for a new file.
        if (std::memcmp(have, ours, size) != 0) return refuse("not a pcap file");
        if (!cut_to(fd, 0)) return refuse(std::string("cannot cut it: ") + std::strerror(errno));
        notice = "held only part of a pcap header (an earlier run was cut off); started anew";
    }
    if (size < kFileHeader) {
        size_t done;
        if (!write_all(fd, ours, kFileHeader, done)) {
            const int err = errno;
            cut_to(fd, 0);
            return refuse(std::string("cannot write its header: ") + std::strerror(err));
        }
        bytes_ += kFileHeader;
        file_size_ = kFileHeader;
        return fd;
    }
    if (load_u32(have) != kMagic)
        return refuse("not a pcap file with microsecond time stamps in this machine's byte "
                      "order, which is what voreld appends to");
    if (load_u32(have + 20) != kLinkNflog)
        return refuse("its link type is " + std::to_string(load_u32(have + 20)) +
                      ", not NFLOG (239)");
    // Where the last whole record ends: found from the end of the file,
    // so that an open costs the same whatever the file's size.
    uint64_t at = 0;
    if (!whole_end(fd, size, at, why)) {
        ::close(fd);
        return -1;
    }
    if (at < size) {
        if (!cut_to(fd, static_cast<off_t>(at)))
            return refuse(std::string("cannot cut its last record: ") + std::strerror(errno));
        notice = "ended inside a record (an earlier run was cut off); the cut record's " +
                 std::to_string(size - at) + " bytes are removed";
    }
    file_size_ = at;
    return fd;
}

bool PcapDestination::open() {
    // Opened while sockets may still be made; without it, records carry no
    // interface indexes but a capture's own numbers.
    if (sock_ < 0) sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string notice_text;
    fd_ = open_file(error_, notice_text);
    if (fd_ < 0) {
        error_ = "cannot open " + path_ + ": " + error_;
        return false;
    }
    failed_.store(false);
    if (!notice_text.empty()) notice(notice_text);
    return true;
}

uint32_t PcapDestination::ifindex(const char *name, size_t size) {
    const size_t n = strnlen(name, size);
    if (n == 0) return 0;
    if (forget_interfaces_.load(std::memory_order_relaxed) &&
        forget_interfaces_.exchange(false, std::memory_order_relaxed)) {
        std::memset(ifcache_, 0, sizeof ifcache_); // interfaces may have come and gone
        ifcache_used_ = ifcache_next_ = 0;
    }
    // A capture's index that did not resolve is its number.
    if (std::all_of(name, name + n, [](char c) { return c >= '0' && c <= '9'; })) {
        uint64_t v = 0;
        for (size_t i = 0; i < n && v <= 0xffffffffu; ++i)
            v = v * 10 + static_cast<uint64_t>(name[i] - '0');
        return v <= 0xffffffffu ? static_cast<uint32_t>(v) : 0;
    }
    for (size_t i = 0; i < ifcache_used_; ++i)
        if (std::strncmp(ifcache_[i].name, name, sizeof ifcache_[i].name) == 0)
            return ifcache_[i].index;
    // Through the socket opened before the confinement, as the names of
    // live packets were looked up.
    uint32_t index = 0;
    ifreq ifr{};
    if (sock_ >= 0 && n < sizeof ifr.ifr_name) {
        std::memcpy(ifr.ifr_name, name, n);
        if (::ioctl(sock_, SIOCGIFINDEX, &ifr) == 0 && ifr.ifr_ifindex > 0)
            index = static_cast<uint32_t>(ifr.ifr_ifindex);
    }
    IfIndex &e = ifcache_[ifcache_used_ < kIfCache ? ifcache_used_++ : ifcache_next_++ % kIfCache];
    std::memset(e.name, 0, sizeof e.name);
    std::memcpy(e.name, name, std::min(n, sizeof e.name - 1));
    e.index = index;
    return index;
}

void PcapDestination::packet(const PacketView &p) {
    ++packets_;
    if (buf_ == nullptr) buf_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
    if (fd_ < 0) {
        ++dropped_;
        return;
    }
    if (kBufferSize - len_ < kMaxRecord && !write_out()) {
        ++dropped_;
        return;
    }
    len_ += build(buf_.get() + len_, p);
    ++buffered_;
}

size_t PcapDestination::build(uint8_t *const record, const PacketView &p) {
    const vorel_packet_msg &m = *p.msg;
    uint8_t *o = record + kRecordHeader;

    const size_t payload = std::min<uint64_t>(m.data_len, kMaxTlvValue);
    if (payload < m.data_len && !told_cut_) {
        told_cut_ = true;
        notice("a packet of " + std::to_string(m.data_len) + " bytes is cut to " +
               std::to_string(kMaxTlvValue) +
               " in its record: an NFLOG attribute holds no more (said once)");
    }
    const bool ipv6 = p.family == VOREL_FAMILY_IPV6;
    o[0] = ipv6 ? AF_INET6 : AF_INET;
    o[1] = 0; // version
    put_be16(o + 2, group_);
    o += 4;

    uint8_t hdr[4];
    put_be16(hdr, ipv6 ? 0x86dd : 0x0800);
    hdr[2] = static_cast<uint8_t>(m.hook);
    hdr[3] = 0;
    o = put_tlv(o, NFULA_PACKET_HDR, hdr, sizeof hdr);
    if (m.mark != 0) {
        uint8_t v[4];
        put_be32(v, static_cast<uint32_t>(m.mark));
        o = put_tlv(o, NFULA_MARK, v, 4);
    }
    if (m.timestamp_sec != 0) {
        uint8_t v[16];
        put_be64(v, static_cast<uint64_t>(m.timestamp_sec));
        put_be64(v + 8, static_cast<uint64_t>(m.timestamp_usec));
        o = put_tlv(o, NFULA_TIMESTAMP, v, 16);
    }
    const struct {
        const char *name;
        uint16_t type;
    } devices[] = {{m.indev_name, NFULA_IFINDEX_INDEV}, {m.outdev_name, NFULA_IFINDEX_OUTDEV}};
    for (const auto &d : devices) {
        if (const uint32_t index = ifindex(d.name, sizeof m.indev_name); index != 0) {
            uint8_t v[4];
            put_be32(v, index);
            o = put_tlv(o, d.type, v, 4);
        }
    }
    if (const size_t mac = std::min<size_t>(m.mac_len, VOREL_MAC_CAPACITY); mac != 0) {
        uint8_t v[2];
        put_be16(v, static_cast<uint16_t>(mac));
        o = put_tlv(o, NFULA_HWHEADER, m.mac, mac);
        o = put_tlv(o, NFULA_HWLEN, v, 2);
    }
    // The kernel sends the prefix with its NUL.
    if (const size_t n = strnlen(m.prefix, sizeof m.prefix); n != 0) {
        char text[sizeof m.prefix + 1];
        std::memcpy(text, m.prefix, n);
        text[n] = '\0';
        o = put_tlv(o, NFULA_PREFIX, text, n + 1);
    }
    o = put_tlv(o, NFULA_PAYLOAD, m.payload, payload);

    const auto caplen = static_cast<uint32_t>(o - record - kRecordHeader);
    store_u32(record, static_cast<uint32_t>(m.timestamp_sec));
    store_u32(record + 4, static_cast<uint32_t>(m.timestamp_usec));
    store_u32(record + 8, caplen);
    store_u32(record + 12, caplen);
    return kRecordHeader + caplen;
}

// Writes the buffer. A write that fails takes back what it wrote, so the
// file ends with a whole record; its records are dropped and counted, and
// nothing more is written until a reopen.
bool PcapDestination::write_out() {
    if (len_ == 0) return fd_ >= 0;
    const bool ok = write_records(buf_.get(), len_);
    if (!ok) dropped_ += buffered_;
    len_ = 0;
    buffered_ = 0;
    return ok;
}

// Whole records out; on a failure the part written is taken back and the
// file is given up until a reopen.
bool PcapDestination::write_records(const uint8_t *p, size_t n) {
    if (fd_ < 0) return false;
    size_t done;
    if (write_all(fd_, p, n, done)) {
        bytes_ += done;
        file_size_ += done;
        return true;
    }
    std::string why = std::strerror(errno);
    if (done != 0 && !cut_to(fd_, static_cast<off_t>(file_size_)))
        why += "; cannot take back the part written: " + std::string(std::strerror(errno));
    ::close(fd_);
    fd_ = -1;
    failed_.store(true);
    fault("cannot write to " + path_ + ": " + why);
    return false;
}

size_t PcapDestination::write(const RecordRun &run) {
    const std::string_view bytes = run.bytes();
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    return write_records(p, bytes.size()) ? run.count() : 0;
}

void PcapDestination::flush() {
    write_out();
}

void PcapDestination::reopen() {
    forget_interfaces_.store(true, std::memory_order_relaxed);
    reopen_file();
}

void PcapDestination::reopen_file() {
    const bool was_failed = fd_ < 0;
    if (!was_failed && !write_out()) return;
    std::string why, notice_text;
    const uint64_t kept_size = file_size_;
    const int fd = open_file(why, notice_text);
    if (fd < 0) {
        file_size_ = kept_size;
        if (was_failed)
            fault("cannot open " + path_ + ": " + why);
        else
            notice("cannot reopen: " + why + "; still writing to the file that was open");
        return;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    failed_.store(false);
    if (!notice_text.empty()) notice(notice_text);
    recovered("writing again");
}

void PcapDestination::close() {
    write_out();
}

} // namespace voreld
