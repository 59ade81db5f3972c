#include "sources/nflog_message.h"

#include <algorithm>
#include <cstring>

namespace voreld {

namespace {

constexpr size_t tlv_header = 4;           // length, type
constexpr uint16_t nla_type_mask = 0x3fff; // without the nested and byte-order flags

uint16_t load_host16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The fixed-layout attributes that we read, with their sizes.
struct FixedSize {
    int type;
    size_t size;
};
constexpr FixedSize fixed_sizes[] = {
    {NFULA_PACKET_HDR, 4}, // be16 hw_protocol, u8 hook, pad
    {NFULA_MARK, 4},       {NFULA_IFINDEX_INDEV, 4}, {NFULA_IFINDEX_OUTDEV, 4},
    {NFULA_SEQ, 4},        {NFULA_TIMESTAMP, 16}, // be64 sec, be64 usec
    {NFULA_HWLEN, 2},
};

bool sizes_ok(const NflogAttrs &attrs) {
    for (const FixedSize &f : fixed_sizes) {
        const NflogAttr &a = attrs[static_cast<size_t>(f.type)];
        if (a.data && a.len < f.size) return false;
    }
    return true;
}

void set_prefix(vorel_packet_msg &m, const NflogAttr &a, SourceStats &stats) {
    if (!a.data) return;
    // The kernel sends the text with its NUL; do not rely on it.
    const void *nul = std::memchr(a.data, '\0', a.len);
    size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - a.data) : a.len;
    if (n > sizeof m.prefix - 1) {
        n = sizeof m.prefix - 1;
        ++stats.prefix_cut;
    }
    std::memcpy(m.prefix, a.data, n);
    m.prefix[n] = '\0';
}

void set_ifname(char *out, const NflogAttr &a, IfNames &names) {
    if (a.data) names.name(load_be32(a.data), out);
}

} // namespace

bool walk_nflog_tlvs(const uint8_t *data, size_t len, NflogAttrs &attrs) {
    clear_nflog_attrs(attrs);
    size_t off = 0;
    while (len - off >= tlv_header) {
        const size_t tlv_len = load_host16(data + off);
        const uint16_t type = load_host16(data + off + 2) & nla_type_mask;
        if (tlv_len < tlv_header || tlv_len > len - off) return false;
        if (type < attrs.size()) attrs[type] = {data + off + tlv_header, tlv_len - tlv_header};
        // The last TLV's padding may be missing: the record ends with its value.
        const size_t padded = (tlv_len + 3) & ~size_t{3};
        off += padded < len - off ? padded : len - off;
    }
    // A few bytes that cannot hold a TLV header are a TLV cut short.
    return off == len;
}

NflogResult build_nflog_message(const NflogAttrs &attrs, IfNames &names, MessageBuffer &buf,
                                SourceStats &stats) {
    if (!sizes_ok(attrs)) {
        ++stats.malformed;
        return NflogResult::Malformed;
    }

    const NflogAttr &payload = attrs[NFULA_PAYLOAD];
    const NflogAttr &hdr = attrs[NFULA_PACKET_HDR];
    // On some hooks (output, and families without a link layer) the kernel
    // knows no hardware protocol and sends 0: the version nibble tells then.
    const uint16_t hw_protocol = hdr.data ? load_be16(hdr.data) : 0;
    uint32_t family = family_of_ethertype(hw_protocol);
    if (hw_protocol != 0 && family == 0) {
        ++stats.not_ip;
        return NflogResult::NotIp;
    }
    const size_t captured = payload.data ? payload.len : 0;
    // No byte to tell by: counted as a short IPv4 header.
    if (hw_protocol == 0)
        family = captured > 0 ? family_of_version(payload.data[0]) : VOREL_FAMILY_IPV4;
    if (family == 0) {
        ++stats.not_ip;
        return NflogResult::NotIp;
    }
    if (!header_captured(family, captured, stats))
        return family == VOREL_FAMILY_IPV6 ? NflogResult::ShortIpv6 : NflogResult::ShortIpv4;

    vorel_packet_msg &m = *buf.msg();
    reset_message(m);
    if (hdr.data) m.hook = hdr.data[2];
    if (const NflogAttr &a = attrs[NFULA_MARK]; a.data) m.mark = load_be32(a.data);
    if (const NflogAttr &a = attrs[NFULA_TIMESTAMP]; a.data) {
        m.timestamp_sec = static_cast<int64_t>(load_be64(a.data));
        m.timestamp_usec = static_cast<int64_t>(load_be64(a.data + 8));
    }
    set_ifname(m.indev_name, attrs[NFULA_IFINDEX_INDEV], names);
    set_ifname(m.outdev_name, attrs[NFULA_IFINDEX_OUTDEV], names);
    set_prefix(m, attrs[NFULA_PREFIX], stats);

    if (const NflogAttr &hw = attrs[NFULA_HWHEADER]; hw.data) {
        size_t n = hw.len;
        // The header's own length, when given, may be shorter than the
        // attribute (padding); never trust it to be longer.
        if (const NflogAttr &hl = attrs[NFULA_HWLEN]; hl.data)
            n = std::min<size_t>(n, load_be16(hl.data));
        set_mac(m, hw.data, n, stats);
    }
    set_payload(m, payload.data, payload.len, stats, family);
    buf.set_family(family);

    ++stats.delivered;
    return NflogResult::Delivered;
}

bool nflog_seq(const NflogAttrs &attrs, uint32_t &seq) {
    const NflogAttr &a = attrs[NFULA_SEQ];
    if (!a.data || a.len < 4) return false;
    seq = load_be32(a.data);
    return true;
}

} // namespace voreld
