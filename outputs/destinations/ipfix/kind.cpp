// A flow collector over IPFIX: connection events as its records.
#include "outputs/destinations/ipfix/ipfix_destination.h"
#include "outputs/destinations/kind.h"


namespace voreld {
namespace {

constexpr KindPrefix kPrefixes[] = {
    {"ipfix://", KindPrefix::Uri, "a host", "ipfix://HOST[:PORT]"},
    {"ipfix+tcp://", KindPrefix::Uri, "a host", "ipfix+tcp://HOST[:PORT]"},
};

bool check(DestinationSpec &spec, std::string &error) {
    ipfix::Target target;
    if (spec.format_named) {
        error = "--output " + spec.name + ": a flow collector takes IPFIX records, not a line format";
        return false;
    }
    if (ipfix::parse_target(spec.target, target, error)) return true;
    error = "--output " + spec.name + ": " + error;
    return false;
}

std::unique_ptr<Destination> make(const DestinationSpec &spec, const OutputSettings &settings,
                                  std::string &error) {
    IpfixConfig config;
    if (!ipfix::parse_target(spec.target, config.writer.target, error)) return nullptr;
    config.writer.domain = settings.ipfix_domain;
    config.writer.template_s = settings.ipfix_template_s;
    config.writer.udp_limit = settings.ipfix_mtu;
    config.events = (settings.flows_new ? uint32_t{ipfix::kRecordNew} : 0u) |
                    (settings.flows_destroy ? uint32_t{ipfix::kRecordDestroy} : 0u);
    return std::make_unique<IpfixDestination>(spec.name, std::move(config), *settings.columns);
}

// Its UDP socket is made before the confinement; over TCP a collector that
// goes away is connected to again: stream sockets of the families its host
// resolves to, and the resolver when it is a name.
void needs(const DestinationSpec &spec, DestinationNeeds &needs) {
    ipfix::Target target;
    std::string ignored;
    if (!ipfix::parse_target(spec.target, target, ignored) || !target.tcp) return;
    add_stream_host(needs, target.host, /*resolve_now=*/false);
}

// --check=connect: the host resolves, and over TCP the collector takes a
// connection (UDP has no answer to wait for).
bool probe(const DestinationSpec &spec, bool connect, std::string &error) {
    if (!connect) return true;
    ipfix::Target target;
    if (!ipfix::parse_target(spec.target, target, error)) return false;
    ipfix::Transport transport(target);
    constexpr int kProbeMs = 10000;
    if (transport.open(error, kProbeMs)) return true;
    error = "--output " + spec.name + ": " + error;
    return false;
}

} // namespace

extern const DestinationKind kIpfixKind = {
    "ipfix", Takes::Flows, kPrefixes, /*takes_paths=*/false, /*may_share=*/false,
    /*writer_in_replay=*/false, check, make, needs, probe,
};

} // namespace voreld
