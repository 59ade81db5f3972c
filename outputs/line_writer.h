// One line per packet: its present keys as logfmt pairs or a JSON object.
#pragma once

#include "outputs/output.h"

#include <voreld/voreld.h>

#include <cstdint>
#include <string>
#include <vector>

namespace voreld {

enum class Format { Text, Json };

// What the writer knows of one key slot; the command fills one per slot of
// the registry.
struct KeyColumn {
    std::string name; // e.g. "ip.saddr"
    uint16_t type;    // VTYPE_*; a type the writer does not know is never written
    bool selected;    // write this key when it is present
    // For VTYPE_BYTES: the key whose value.ui32 counts the bytes (e.g.
    // "raw.pktlen" for "raw.pkt"); nullptr otherwise.
    const vorel_iret *length_key = nullptr;
};

class LineWriter {
  public:
    LineWriter(Format format, std::vector<KeyColumn> columns, Output &out);

    void begin_packet();
    // Called for each present key, in slot order. The value is read from
    // the union member that the column's type names.
    void key(unsigned slot, const vorel_iret &key);
    // Ends the line; the buffer goes out when it runs low. False once the
    // output has failed (see Output::error()).
    bool end_packet();

  private:
    enum class Kind : uint8_t { Skip, Uint8, Uint16, Uint32, Bool, Ipv4, String, Bytes };
    struct Column {
        Kind kind;
        const vorel_iret *length_key;
        // The separator and the rendered key name ("ip.ttl=" behind a
        // space, or "\"ip.ttl\":" behind a comma) in heads_.
        uint32_t head_offset;
        uint32_t head_length;
    };

    void put_head(const Column &c);
    void put_number(uint32_t v);
    void put_ipv4(uint32_t v);
    void put_string(const char *s);
    void put_bytes(const unsigned char *p, uint32_t n);
    void put_quoted(const unsigned char *p, const unsigned char *end);

    Format format_;
    Output &out_;
    std::vector<Column> columns_;
    std::string heads_;
    bool first_ = true;
};

} // namespace voreld
