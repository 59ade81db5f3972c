// NFLOG attributes to a packet message: the one place that reads them, for
// live netlink messages and for NFLOG capture files alike.
#pragma once

#include "sources/ifnames.h"
#include "sources/message.h"

#include <linux/netfilter/nfnetlink_log.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace voreld {

// One attribute's value bytes; data == nullptr when the attribute is absent.
// Left unset on purpose: walk_nflog_tlvs() sets a whole table, clearing it
// first in stores of fixed size, where a table made zero here would cost a
// packet a second clearing as a string instruction. Make one by hand with {}.
struct NflogAttr {
    const uint8_t *data;
    size_t len;
};

// Indexed by NFULA_* type.
using NflogAttrs = std::array<NflogAttr, NFULA_MAX + 1>;

// Every attribute absent, in stores of fixed size.
inline void clear_nflog_attrs(NflogAttrs &attrs) {
    static_assert(sizeof attrs % 16 == 0 && std::is_trivially_copyable_v<NflogAttrs>);
    clear_pieces(reinterpret_cast<unsigned char *>(attrs.data()),
                 std::make_index_sequence<sizeof attrs / 16>{});
}

// Walks NFLOG's attributes (TLVs) into attrs, all of it set first: the netlink
// attributes of a live packet message and the TLVs of a DLT_NFLOG record
// share one layout. Length and type are in our byte order (libpcap swaps
// files from the other order); a length counts the 4-byte header but not
// the padding to the next multiple of 4. Types beyond the table are left
// out. Returns false when a TLV runs past the end or is shorter than its
// header.
bool walk_nflog_tlvs(const uint8_t *data, size_t len, NflogAttrs &attrs);

enum class NflogResult {
    Delivered,
    NotIp,     // the packet header or the version nibble says neither IPv4 nor IPv6
    ShortIpv4, // no payload, or under 20 bytes of an IPv4 one
    ShortIpv6, // under 40 bytes of an IPv6 payload
    Malformed, // an attribute shorter than its fixed layout
};

// Fills buf's message from attrs: packet header (hook), mark, time stamp,
// interface names, prefix, hardware header and payload, and buf's family. A message without
// NFULA_TIMESTAMP keeps timestamp_sec 0; the caller supplies its own time
// then. Counts the outcome (delivered or its skip reason) and any cut, not
// the packet read.
NflogResult build_nflog_message(const NflogAttrs &attrs, IfNames &names, MessageBuffer &buf,
                                SourceStats &stats);

// The instance's sequence number, when the message carries one.
bool nflog_seq(const NflogAttrs &attrs, uint32_t &seq);

} // namespace voreld
