#include "outputs/formats/line_format.h"

#include "outputs/formats/kernel_format.h"
#include "outputs/formats/kernlog_format.h"
#include "outputs/formats/line_writer.h"

namespace voreld {

const char *format_name(Format format) {
    switch (format) {
    case Format::Text:
        return "text";
    case Format::Json:
        return "json";
    case Format::Kernel:
        return "kernel";
    case Format::Kernlog:
        break;
    }
    return "kernlog";
}

bool parse_format(std::string_view name, Format &format) {
    if (name == "text") {
        format = Format::Text;
    } else if (name == "json") {
        format = Format::Json;
    } else if (name == "kernel") {
        format = Format::Kernel;
    } else {
        // The caller's format keeps its old value here; "kernlog" ends up here too.
        return false;
    }
    return true;
}

std::unique_ptr<LineFormat> make_line_format(Format format, const std::vector<KeyColumn> &columns,
                                             Output &out, const LineOptions &options) {
    if (format == Format::Kernel) return std::make_unique<KernelFormat>(columns, out);
    if (format == Format::Kernlog)
        return std::make_unique<KernlogFormat>(columns, out, options.host);
    // Only Text and Json get this far; LineWriter renders whatever is not Json as logfmt, so a new
    // Format needs its own branch above.
    auto writer = std::make_unique<LineWriter>(format, columns, out);
    writer->set_time(options.time);
    return writer;
}

} // namespace voreld
