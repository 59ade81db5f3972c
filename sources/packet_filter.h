// A filter expression as tcpdump takes it (pcap-filter(7)), compiled by
// libpcap for each link type it meets and run on a record's bytes before
// they become a message.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <string>

namespace voreld {

class PacketFilter {
  public:
    enum class Result { Pass, Reject, Error };

    PacketFilter() = default;
    PacketFilter(const PacketFilter &) = delete;
    PacketFilter &operator=(const PacketFilter &) = delete;
    ~PacketFilter();

    // Empty: every record passes. Compiles the expression for dlt at once,
    // so that a wrong one is told before the first packet; false with
    // error set to libpcap's own message.
    bool set(const std::string &expression, int dlt, std::string &error);
    bool active() const { return !expression_.empty(); }
    const std::string &expression() const { return expression_; }

    // Error when the expression does not compile for this record's link
    // type (error() says why); a capture may hold several link types.
    Result run(int dlt, const pcap_pkthdr *hdr, const u_char *data);
    const std::string &error() const { return error_; }

  private:
    bool compile(int dlt, bpf_program &program, std::string &error);

    // One program per link type met; pcapng files hold few.
    static constexpr size_t kLinkTypes = 8;
    struct Compiled {
        int dlt;
        bpf_program program;
    };
    Compiled compiled_[kLinkTypes] = {};
    size_t count_ = 0;
    std::string expression_;
    std::string error_;
};

} // namespace voreld
