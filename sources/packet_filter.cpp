/*
 * Keeps one compiled libpcap program per link type and picks the one matching each record. set()
 * compiles into slot 0 up front; run() looks a link type up by linear search and compiles the
 * stored expression into the next slot when it first appears. The slots below count_ are the ones
 * in use, and the destructor frees exactly those.
 */
#include "sources/packet_filter.h"

namespace voreld {

namespace {

// The largest snap length libpcap knows; the program checks lengths
// against each record's own.
constexpr int kSnapLen = 262144;

} // namespace

PacketFilter::~PacketFilter() {
    for (size_t i = 0; i < count_; ++i)
        pcap_freecode(&compiled_[i].program);
}

bool PacketFilter::compile(int dlt, bpf_program &program, std::string &error) {
    pcap_t *dead = pcap_open_dead(dlt, kSnapLen);
    if (dead == nullptr) {
        error = "filter: cannot compile for link type " + std::to_string(dlt);
        return false;
    }
    const bool ok = pcap_compile(dead, &program, expression_.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
    if (!ok) {
        const char *name = pcap_datalink_val_to_name(dlt);
        // The message belongs to the pcap handle, so it is copied into error before pcap_close.
        error = "filter '" + expression_ + "': " + pcap_geterr(dead);
        if (count_ > 0) error += std::string(" (link type ") + (name ? name : "?") + ")";
    }
    pcap_close(dead);
    return ok;
}

bool PacketFilter::set(const std::string &expression, int dlt, std::string &error) {
    expression_ = expression;
    if (expression_.empty()) return true;
    if (!compile(dlt, compiled_[0].program, error)) {
        // An empty expression makes active() false and run() pass every record.
        expression_.clear();
        return false;
    }
    compiled_[0].dlt = dlt;
    count_ = 1;
    return true;
}

PacketFilter::Result PacketFilter::run(int dlt, const pcap_pkthdr *hdr, const u_char *data) {
    if (expression_.empty()) return Result::Pass;
    size_t i = 0;
    while (i < count_ && compiled_[i].dlt != dlt)
        ++i;
    if (i == count_) {
        if (count_ == kLinkTypes) {
            error_ = "filter: more link types in one capture than " + std::to_string(kLinkTypes);
            return Result::Error;
        }
        // count_ grows only after this succeeds, so a failed slot is neither matched nor freed.
        if (!compile(dlt, compiled_[i].program, error_)) return Result::Error;
        compiled_[i].dlt = dlt;
        ++count_;
    }
    return pcap_offline_filter(&compiled_[i].program, hdr, data) != 0 ? Result::Pass
                                                                      : Result::Reject;
}

} // namespace voreld
