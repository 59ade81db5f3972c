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

} // namespace voreld
