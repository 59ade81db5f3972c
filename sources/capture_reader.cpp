#include "sources/capture_reader.h"
#include "sources/nflog_message.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace voreld {

namespace {

constexpr uint16_t ethertype_vlan = 0x8100;     // 802.1Q
constexpr uint16_t ethertype_qinq = 0x88a8;     // 802.1ad service tag
constexpr uint16_t ethertype_qinq_old = 0x9100; // pre-standard service tag
constexpr size_t vlan_tag = 4;
constexpr size_t nflog_header = 4; // family, version, be16 group

// A link-layer header of fixed length that names the protocol behind it.
struct LinkHeader {
    size_t len;
    size_t type_at; // offset of its be16 ethertype
};
constexpr LinkHeader ethernet{14, 12};
constexpr LinkHeader linux_sll{16, 14};
constexpr LinkHeader linux_sll2{20, 0};

// The link types whose header has one length; {} for the others.
LinkHeader fixed_link(int dlt) {
    switch (dlt) {
    case DLT_EN10MB:
        return ethernet;
    case DLT_LINUX_SLL:
        return linux_sll;
    case DLT_LINUX_SLL2:
        return linux_sll2;
    default:
        return {};
    }
}

bool supported(int dlt) {
    switch (dlt) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
    case DLT_NFLOG:
        return true;
    default:
        return false;
    }
}

CaptureReader::Status decode_nflog(const uint8_t *data, size_t caplen, IfNames &names,
                                   MessageBuffer &buf, SourceStats &stats) {
    using Status = CaptureReader::Status;
    if (caplen < nflog_header) {
        ++stats.short_link;
        return Status::Skipped;
    }
    NflogAttrs attrs;
    // Version 0 is the only one there is; another would lay its TLVs out
    // in a way we do not know.
    if (data[1] != 0 || !walk_nflog_tlvs(data + nflog_header, caplen - nflog_header, attrs)) {
        ++stats.malformed;
        return Status::Skipped;
    }
    if (build_nflog_message(attrs, names, buf, stats) != NflogResult::Delivered)
        return Status::Skipped;
    return Status::Packet;
}

} // namespace

CaptureReader::Status decode_record(int dlt, const uint8_t *data, size_t caplen, IfNames &names,
                                    MessageBuffer &buf, SourceStats &stats) {
    using Status = CaptureReader::Status;
    size_t link = 0;     // bytes of link-layer header before the IP header
    uint32_t family = 0; // what the link layer says follows: IPv4, IPv6 or neither

    const LinkHeader header = fixed_link(dlt);
    switch (dlt) {
    case DLT_NFLOG:
        return decode_nflog(data, caplen, names, buf, stats);
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
        break;
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6: // nothing but the version nibble to go by
        if (caplen == 0) {
            ++(dlt == DLT_IPV6 ? stats.short_ipv6 : stats.short_ipv4);
            return Status::Skipped;
        }
        family = family_of_version(data[0]);
        // The IPv4 and IPv6 link types take their own version only.
        if ((dlt == DLT_IPV4 && family != VOREL_FAMILY_IPV4) ||
            (dlt == DLT_IPV6 && family != VOREL_FAMILY_IPV6))
            family = 0;
        break;
    default: // not a link type we decode
        ++stats.malformed;
        return Status::Skipped;
    }

    if (header.len != 0) {
        if (caplen < header.len) {
            ++stats.short_link;
            return Status::Skipped;
        }
        uint16_t type = load_be16(data + header.type_at);
        link = header.len;
        // Ethernet may carry tags, stacked, before the protocol.
        while (dlt == DLT_EN10MB &&
               (type == ethertype_vlan || type == ethertype_qinq || type == ethertype_qinq_old)) {
            if (caplen - link < vlan_tag) {
                ++stats.short_link;
                return Status::Skipped;
            }
            type = load_be16(data + link + 2);
            link += vlan_tag;
        }
        family = family_of_ethertype(type);
    }

    if (family == 0) {
        ++stats.not_ip;
        return Status::Skipped;
    }
    if (!header_captured(family, caplen - link, stats)) return Status::Skipped;

    vorel_packet_msg &m = *buf.msg();
    reset_message(m);
    set_mac(m, data, link, stats);
    set_payload(m, data + link, caplen - link, stats, family);
    buf.set_family(family);
    ++stats.delivered;
    return Status::Packet;
}

CaptureReader::~CaptureReader() {
    if (pcap_) pcap_close(pcap_);
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// libpcap rewrites these link types' own headers in a file of the other
// byte order; such a file is left to it.
bool swapped_headers(uint32_t link_type) {
    return link_type == DLT_NFLOG || link_type == DLT_LINUX_SLL || link_type == DLT_LINUX_SLL2;
}

// The first bytes of a pcap file that the own reader takes.
bool own_format(const uint8_t *header) {
    bool swapped = false;
    return PcapRecords::is_pcap(header, swapped) &&
           !(swapped && swapped_headers(PcapRecords::link_type_field(header, swapped)));
}

// A record of the own readers as the filter takes it: under libpcap's header.
template <class Record>
pcap_pkthdr header_of(const Record &r) {
    pcap_pkthdr hdr{};
    hdr.ts.tv_sec = r.sec;
    hdr.ts.tv_usec = r.usec;
    hdr.caplen = r.caplen;
    hdr.len = r.len;
    return hdr;
}

std::string open_error(const char *errbuf, const std::string &path) {
    std::string text = errbuf[0] ? errbuf : "cannot open";
    // Plainer words for the two commonest mistakes; any other text is
    // libpcap's own.
    if (text == "unknown file format") text = "not a pcap or pcapng capture";
    // Nothing at all, as against a file cut short after its first
    // bytes, of which libpcap counts only what it missed last.
    struct stat st;
    if (text.ends_with("tried to read 4 file header bytes, only got 0"))
        text = "empty, not a capture";
    else if (text.find("file header bytes, only got") != std::string::npos && path != "-" &&
             ::stat(path.c_str(), &st) == 0)
        text = "cut short inside its file header: the file has only " + std::to_string(st.st_size) +
               " bytes";
    // libpcap names the file itself only in some of its messages.
    return text.starts_with(path + ":") ? text : path + ": " + text;
}

} // namespace

bool CaptureReader::open(const std::string &path, std::string &error) {
    if (pcap_) {
        pcap_close(pcap_);
        pcap_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    own_ = false;
    read_ = &next_general;
    input_.reset();
    input_from_ = 0;
    records_ = 0;
    path_ = path;
    // A regular file is opened by libpcap, which checks its header, and
    // then read here; anything else is read as a stream. Opened without
    // waiting: a FIFO's open would wait for its writer where no stop can
    // end it; the reads wait instead (CaptureInput).
    const int fd =
        path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    const bool regular = fd < 0 || (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode));
    if (!regular) {
        if (fd != STDIN_FILENO) fd_ = fd;
        return open_stream(fd, error);
    }
    if (fd >= 0 && fd != STDIN_FILENO) ::close(fd);

    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap *p =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    if (!p) {
        error = open_error(errbuf, path);
        return false;
    }
    if (!opened(p, path, error)) return false;
    file_size_ = 0;
    if (FILE *f = pcap_file(p); f != nullptr && fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode))
        file_size_ = static_cast<uint64_t>(st.st_size);
    // A pcap file's records start behind its header, where libpcap stands.
    FILE *f = pcap_file(p);
    const long at = f != nullptr ? std::ftell(f) : -1;
    uint8_t header[PcapRecords::kFileHeader];
    if (file_size_ != 0 && at >= static_cast<long>(sizeof header) &&
        ::pread(fileno(f), header, sizeof header, at - static_cast<long>(sizeof header)) ==
            static_cast<ssize_t>(sizeof header) &&
        own_format(header) && input_.file(fileno(f), static_cast<uint64_t>(at))) {
        pcap_records_.start(header, pcap_snapshot(p), input_);
        input_from_ = static_cast<uint64_t>(at);
        own_ = true;
        choose_reader();
        pcap_close(p);
        return true;
    }
    pcap_ = p;
    snapshot_ = static_cast<uint32_t>(pcap_snapshot(p));
    swapped_ = pcap_is_swapped(p) == 1;
    // pcapng starts with its block type, the same in either byte order.
    uint32_t magic = 0;
    if (file_size_ != 0 && ::pread(fileno(pcap_file(p)), &magic, 4, 0) == 4 && magic == 0x0a0d0d0au)
        snapshot_ = 0;
    ahead_len_ = 0;
    ahead_at_ = 0;
    next_record_at_ = snapshot_ != 0 ? 24 : 0; // behind a pcap file header
    return true;
}

// libpcap's handle is open: is it a capture we decode?
bool CaptureReader::opened(pcap *p, const std::string &path, std::string &error) {
    const int dlt = pcap_datalink(p);
    if (!supported(dlt)) {
        const char *name = pcap_datalink_val_to_name(dlt);
        error = path + ": unsupported link type " + (name ? name : "UNKNOWN") + " (" +
                std::to_string(dlt) + ")";
        pcap_close(p);
        return false;
    }
    link_type_ = dlt;
    error_.clear();
    snapshot_ = 0;
    return true;
}

// A pipe, a FIFO or a terminal: read as it comes. libpcap checks the file
// header from the bytes read here; a pcap file's records are then read
// here too, anything else goes on through libpcap.
bool CaptureReader::open_stream(int fd, std::string &error) {
    file_size_ = 0;
    input_.stream(fd);
    const CaptureInput::Fill got = input_.fill(PcapRecords::kFileHeader);
    uint8_t header[PcapRecords::kFileHeader] = {};
    const bool own = got == CaptureInput::Fill::Ok && own_format(input_.data());
    if (own) std::memcpy(header, input_.data(), sizeof header);
    FILE *f = input_.open_stdio(own ? PcapRecords::kFileHeader : SIZE_MAX);
    if (f == nullptr) {
        error = path_ + ": " + std::strerror(errno);
        return false;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap *p = pcap_fopen_offline_with_tstamp_precision(f, PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    if (!p) {
        std::fclose(f);
        error = open_error(errbuf, path_);
        return false;
    }
    if (!opened(p, path_, error)) return false;
    if (own) {
        pcap_records_.start(header, pcap_snapshot(p), input_);
        input_from_ = PcapRecords::kFileHeader;
        own_ = true;
        choose_reader();
        pcap_close(p);
        return true;
    }
    pcap_ = p;
    return true;
}

namespace {
constexpr size_t kAhead = 256 * 1024;
}

// libpcap cuts a pcap record that holds more than the file's snap length
// to that length, and says nothing (a pcapng block like it is an error
// there). What the file stored is read from the record's own header, in
// pieces read ahead with pread (libpcap's own position stays as it is):
// one system call for thousands of records. 0 when it cannot be told.
uint32_t CaptureReader::stored_caplen() {
    if (file_size_ == 0 || snapshot_ == 0) return 0;
    const uint64_t at = next_record_at_;
    if (at < ahead_at_ || at - ahead_at_ + 16 > ahead_len_) {
        if (!ahead_) ahead_ = std::make_unique<uint8_t[]>(kAhead);
        const ssize_t n =
            ::pread(fileno(pcap_file(pcap_)), ahead_.get(), kAhead, static_cast<off_t>(at));
        ahead_at_ = at;
        ahead_len_ = n > 0 ? static_cast<size_t>(n) : 0;
        if (ahead_len_ < 16) return 0;
    }
    const uint32_t v = load_u32(ahead_.get() + (at - ahead_at_) + 8, swapped_);
    next_record_at_ = at + 16 + v;
    return v;
}

// libpcap refuses a pcapng file at the first interface whose link type
// differs from the first one's (what `dumpcap -i eth0 -i any` writes). A
// file that can be read again goes on from the same packet with a reader
// that takes each packet's link type from its interface.
bool CaptureReader::take_over_mixed() {
    if (file_size_ == 0) {
        error_ += " (voreld reads such a capture from a file, not from a pipe)";
        return false;
    }
    auto reader = std::make_unique<PcapngReader>();
    if (!reader->open(fileno(pcap_file(pcap_)), path_, records_, error_)) return false;
    mixed_ = std::move(reader);
    return true;
}

CaptureReader::Status CaptureReader::next_of_mixed(MessageBuffer &buf, SourceStats &stats) {
    PcapngReader::Record r;
    switch (mixed_->next(r)) {
    case PcapngReader::Result::Packet:
        break;
    case PcapngReader::Result::End:
        return Status::End;
    case PcapngReader::Result::Error:
        error_ = mixed_->error();
        return Status::Error;
    }
    ++stats.read;
    if (filter_.active()) {
        const pcap_pkthdr hdr = header_of(r);
        if (const Status f = filtered(r.link_type, &hdr, r.data, stats); f != Status::Packet)
            return f;
    }
    const Status s = decode_record(r.link_type, r.data, r.caplen, names_, buf, stats);
    if (s == Status::Packet) settle_time(*buf.msg(), r.sec, r.usec);
    return s;
}

// Packet when the filter takes the record (or there is none), Filtered
// (counted) when it rejects it, Error when it cannot run for its link type.
CaptureReader::Status CaptureReader::filtered(int dlt, const pcap_pkthdr *hdr, const u_char *data,
                                              SourceStats &stats) {
    switch (filter_.run(dlt, hdr, data)) {
    case PacketFilter::Result::Pass:
        return Status::Packet;
    case PacketFilter::Result::Reject:
        ++stats.filtered;
        return Status::Filtered;
    case PacketFilter::Result::Error:
        break;
    }
    error_ = path_ + ": " + filter_.error();
    return Status::Error;
}

uint64_t CaptureReader::bytes_read() const {
    if (own_) return input_from_ + input_.consumed();
    FILE *f = pcap_ != nullptr ? pcap_file(pcap_) : nullptr;
    const long at = f != nullptr ? std::ftell(f) : -1;
    return at > 0 ? static_cast<uint64_t>(at) : 0;
}

CaptureReader::Status CaptureReader::next_own(MessageBuffer &buf, SourceStats &stats) {
    PcapRecords::Record r;
    switch (pcap_records_.next(r)) {
    case PcapRecords::Result::Packet:
        break;
    case PcapRecords::Result::End:
        return Status::End;
    case PcapRecords::Result::Error:
        error_ = path_ + ": " + pcap_records_.error();
        return Status::Error;
    }
    ++stats.read;
    ++records_;
    if (filter_.active()) {
        const pcap_pkthdr hdr = header_of(r);
        if (const Status f = filtered(link_type_, &hdr, r.data, stats); f != Status::Packet)
            return f;
    }
    const Status s = decode_record(link_type_, r.data, r.caplen, names_, buf, stats);
    if (s != Status::Packet) return s;
    if (r.stored > r.caplen) ++stats.payload_cut;
    settle_time(*buf.msg(), r.sec, r.usec);
    return Status::Packet;
}

void CaptureReader::choose_reader() {
    read_ = &next_general;
    if (!own_ || !pcap_records_.plain() || filter_.active()) return;
    switch (link_type_) {
    case DLT_EN10MB:
        read_ = &next_plain<ethernet.len, ethernet.type_at>;
        break;
    case DLT_LINUX_SLL:
        read_ = &next_plain<linux_sll.len, linux_sll.type_at>;
        break;
    case DLT_LINUX_SLL2:
        read_ = &next_plain<linux_sll2.len, linux_sll2.type_at>;
        break;
    default:
        return;
    }
    // No more than the message holds, which is then never cut.
    plain_caplen_ = static_cast<uint32_t>(std::min<size_t>(
        pcap_records_.max_plain_caplen(), fixed_link(link_type_).len + MessageBuffer::capacity()));
}

namespace {

// A long datagram's copy, last, so that the plain path calls nothing and
// saves no registers for it.
[[gnu::noinline]] CaptureReader::Status copy_long(uint8_t *o, const uint8_t *p, size_t n) {
    std::memcpy(o, p, n);
    return CaptureReader::Status::Packet;
}

} // namespace

// The common record whole, in one go: what next_own() would make of it, with
// none of the calls and cases the others need, for a link-layer header of
// kLink bytes with the ethertype at kTypeAt. Any other record (not yet
// wholly in the buffer, longer than the snap length, too short for its
// headers, not IP, VLAN tags) goes untouched to next_general(), which reads,
// checks and counts it.
template <size_t kLink, size_t kTypeAt>
CaptureReader::Status CaptureReader::next_plain(CaptureReader &r, MessageBuffer &buf,
                                                SourceStats &stats) {
    static_assert(kLink <= VOREL_MAC_CAPACITY && kTypeAt + 2 <= kLink);
    constexpr size_t kHeader = PcapRecords::kPlainHeader;
    constexpr size_t kUsecAt = 4, kCaplenAt = 8;
    const size_t available = r.input_.available();
    if (available < kHeader) return next_general(r, buf, stats);
    const uint8_t *h = r.input_.data();
    const uint32_t caplen = load_u32(h + kCaplenAt, false);
    if (caplen > r.plain_caplen_ || caplen > available - kHeader ||
        caplen < kLink + ipv4_min_header)
        return next_general(r, buf, stats);
    const uint8_t *data = h + kHeader;
    const uint32_t family = family_of_ethertype(load_be16(data + kTypeAt));
    const size_t captured = caplen - kLink;
    if (family == 0 || (family == VOREL_FAMILY_IPV6 && captured < ipv6_header))
        return next_general(r, buf, stats);
    const uint8_t *ip = data + kLink;
    const size_t n = family == VOREL_FAMILY_IPV4 ? ipv4_datagram_len(ip, captured)
                                                 : ipv6_datagram_len(ip, captured);

    vorel_packet_msg &m = *buf.msg();
    reset_message(m);
    settle_time(m, load_u32(h, false), load_u32(h + kUsecAt, false));
    copy_header(m.mac, data, kLink);
    m.mac_len = kLink;
    m.data_len = n;
    buf.set_family(family);
    r.input_.consume(kHeader + caplen);
    ++stats.read;
    ++stats.delivered;
    ++r.records_;
    if (n > kShortCopy) return copy_long(m.payload, ip, n);
    copy_short(m.payload, ip, n);
    return Status::Packet;
}

CaptureReader::Status CaptureReader::next(MessageBuffer &buf, SourceStats &stats) {
    return read_(*this, buf, stats);
}

// Every record next_plain() leaves, through the reader of its kind.
CaptureReader::Status CaptureReader::next_general(CaptureReader &r, MessageBuffer &buf,
                                                  SourceStats &stats) {
    return r.next_any(buf, stats);
}

CaptureReader::Status CaptureReader::next_any(MessageBuffer &buf, SourceStats &stats) {
    if (own_) return next_own(buf, stats);
    if (!pcap_) {
        if (error_.empty()) error_ = "no capture open";
        return Status::Error;
    }
    if (mixed_) return next_of_mixed(buf, stats);
    pcap_pkthdr *hdr = nullptr;
    const u_char *data = nullptr;
    switch (pcap_next_ex(pcap_, &hdr, &data)) {
    case 1:
        break;
    case PCAP_ERROR_BREAK:
        return Status::End;
    default: {
        const char *text = pcap_geterr(pcap_);
        error_ = path_ + ": " + (text && text[0] ? text : "cannot read the capture");
        if (text != nullptr &&
            std::strstr(text, "different from the type of the first interface") != nullptr &&
            take_over_mixed())
            return next_of_mixed(buf, stats);
        return Status::Error;
    }
    }
    ++stats.read;
    ++records_;
    const uint32_t stored = stored_caplen();

    if (filter_.active()) {
        if (const Status f = filtered(link_type_, hdr, data, stats); f != Status::Packet) return f;
    }

    // libpcap hands over exactly caplen bytes; len, the length on the wire,
    // may be more.
    const Status s = decode_record(link_type_, data, hdr->caplen, names_, buf, stats);
    if (s != Status::Packet) return s;
    if (stored > hdr->caplen) ++stats.payload_cut;

    settle_time(*buf.msg(), hdr->ts.tv_sec, hdr->ts.tv_usec);
    return Status::Packet;
}

} // namespace voreld
