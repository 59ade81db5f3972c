// Files, standard output and standard error: what a text that names no
// other kind is.
#include "outputs/destinations/file/file_destination.h"
#include "outputs/destinations/kind.h"

namespace voreld {
namespace {

constexpr KindPrefix kPrefixes[] = {
    {"-", KindPrefix::Word, "", "-", "-"},
    // What users type for the standard streams: the descriptors the run
    // was given, not the paths (a symbolic link, or a socket that cannot
    // be opened again).
    {"/dev/stdout", KindPrefix::Word, "", "", "-"},
    {"/dev/stderr", KindPrefix::Word, "", "", "/dev/stderr"},
};

bool standard_stream(const std::string &target) {
    return target == "-" || target == "/dev/stderr";
}

std::unique_ptr<Destination> make(const DestinationSpec &spec, const OutputSettings &settings,
                                  std::string &) {
    return std::make_unique<FileDestination>(spec.name, spec.target, spec.format,
                                             *settings.columns, line_options(spec, settings));
}

// A file reopened after rotation: its folder (or the device or FIFO).
void needs(const DestinationSpec &spec, DestinationNeeds &needs) {
    if (!standard_stream(spec.target)) add_written_path(needs, spec.target);
}

} // namespace

extern const DestinationKind kFileKind = {
    "file", Takes::Lines, kPrefixes, /*takes_paths=*/true, /*may_share=*/false,
    /*writer_in_replay=*/false, nullptr, make, needs,
};

} // namespace voreld
