#include "outputs/destinations/database/names.h"

namespace voreld {

bool is_table_name(const std::string &name) {
    if (name.empty() || name.size() > 63) return false;
    if (name[0] >= '0' && name[0] <= '9') return false;
    for (const char c : name)
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

bool is_bookkeeping_table(const std::string &name) {
    if (name.size() != kBookkeepingTable.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c =
            name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != kBookkeepingTable[i]) return false;
    }
    return true;
}

bool check_table_name(const std::string &what, const std::string &name, std::string &error) {
    if (!is_table_name(name)) {
        error = what +
                ": expected letters, digits and _ (not starting with a digit, at most 63), "
                "got '" +
                name + "'";
        return false;
    }
    if (is_bookkeeping_table(name)) {
        error = what + ": '" + name + "' is voreld's own bookkeeping table; name another";
        return false;
    }
    return true;
}

bool is_engine_clause(const std::string &text) {
    if (text.empty() || text.size() > 1024) return false;
    for (const unsigned char c : text)
        if (c < 0x20 || c >= 0x7f || c == ';') return false;
    return true;
}

} // namespace voreld
