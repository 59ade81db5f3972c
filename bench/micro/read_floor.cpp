// The floor of the whole-program comparison: what reading the capture
// costs with libpcap alone, touching each packet's first bytes as any
// decoder must. Prints the packet count and a sum of those bytes, so the
// loop cannot be optimised away.

#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_floor FILE\n");
        return 2;
    }
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_open_offline(argv[1], errbuf);
    if (p == nullptr) {
        std::fprintf(stderr, "read_floor: %s\n", errbuf);
        return 1;
    }
    uint64_t packets = 0;
    uint64_t sum = 0;
    pcap_pkthdr *h = nullptr;
    const u_char *data = nullptr;
    int rc;
    while ((rc = pcap_next_ex(p, &h, &data)) == 1) {
        ++packets;
        // The link-layer header and the start of the IPv4 header.
        const uint32_t n = h->caplen < 34 ? h->caplen : 34;
        for (uint32_t i = 0; i < n; ++i)
            sum += data[i];
    }
    if (rc == PCAP_ERROR) {
        std::fprintf(stderr, "read_floor: %s\n", pcap_geterr(p));
        pcap_close(p);
        return 1;
    }
    pcap_close(p);
    std::fprintf(stderr, "read_floor: %llu packets, byte sum %llu\n",
                 static_cast<unsigned long long>(packets), static_cast<unsigned long long>(sum));
    return 0;
}
