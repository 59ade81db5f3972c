// One packet as one line of text, assembled in an Output's buffer: logfmt,
// JSON lines, the kernel's LOG text.
#pragma once

#include "outputs/formats/output.h"
#include "outputs/formats/packet_view.h"
#include "outputs/formats/time_text.h"

#include <voreld/voreld.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace voreld {

// Kernlog: the kernel's text behind a syslog header, as /var/log/kern.log
// holds it; a file format, so parse_format() does not name it.
enum class Format { Text, Json, Kernel, Kernlog };

// "text", "json", "kernel": false for any other name.
bool parse_format(std::string_view name, Format &format);
// The names parse_format() takes, for messages.
inline constexpr const char *kFormatNames = "text, json or kernel";
// The name parse_format() takes for format (kernlog: its prefix's word).
const char *format_name(Format format);

// What a line format knows of one key slot; the command fills one per slot
// of the registry.
struct KeyColumn {
    std::string name; // e.g. "ip.saddr"
    uint16_t type;    // VTYPE_*; a type the writer does not know is never written
    bool selected;    // write this key when it is present
    // For VTYPE_BYTES: the key whose value.ui32 counts the bytes (e.g.
    // "raw.pktlen" for "raw.pkt"); nullptr otherwise.
    const vorel_iret *length_key = nullptr;
};

class LineFormat {
  public:
    virtual ~LineFormat() = default;
    // Appends the packet's line to the Output it was made for.
    virtual void write(const PacketView &p) = 0;
};

// What a line format takes beside its columns.
struct LineOptions {
    TimeZone time = TimeZone::None; // text and JSON: the time key
    std::string host;               // kernlog: the syslog header's host name
};

std::unique_ptr<LineFormat> make_line_format(Format format, const std::vector<KeyColumn> &columns,
                                             Output &out, const LineOptions &options = {});

} // namespace voreld
