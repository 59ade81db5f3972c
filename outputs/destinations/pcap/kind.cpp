// The packets themselves, into a pcap file.
#include "outputs/destinations/kind.h"
#include "outputs/destinations/pcap/pcap_destination.h"

namespace voreld {
namespace {

constexpr KindPrefix kPrefixes[] = {
    {"pcap:", KindPrefix::Path, "a file path", "pcap:PATH"},
};

std::unique_ptr<Destination> make(const DestinationSpec &spec, const OutputSettings &settings,
                                  std::string &) {
    return std::make_unique<PcapDestination>(spec.name, spec.target, settings.group);
}

// A file reopened after rotation; interface indexes through the socket it
// opened before the confinement.
void needs(const DestinationSpec &spec, DestinationNeeds &needs) {
    add_written_path(needs, spec.target);
}

} // namespace

extern const DestinationKind kPcapKind = {
    "pcap", Takes::Packets, kPrefixes, /*takes_paths=*/false, /*may_share=*/false,
    /*writer_in_replay=*/false, nullptr, make, needs,
};

} // namespace voreld
