#include "runtime/registry.h"

#include <cstring>

namespace voreld {

namespace {

bool name_fits(const char (&name)[VOREL_NAME_LEN]) {
    return std::memchr(name, '\0', VOREL_NAME_LEN) != nullptr && name[0] != '\0';
}

} // namespace

bool Registry::add(vorel_interpreter *ip) {
    if (ip == nullptr || ip->interp == nullptr || (ip->key_num != 0 && ip->result == nullptr)) {
        __voreld_log(VOREL_LOG_ERROR, "runtime", __LINE__,
                     "refused an interpreter without function or keys");
        return false;
    }
    if (!name_fits(ip->name)) {
        __voreld_log(VOREL_LOG_ERROR, "runtime", __LINE__,
                     "refused an interpreter whose name is empty or unterminated");
        return false;
    }
    for (const vorel_interpreter *known : interps_) {
        if (std::strcmp(known->name, ip->name) == 0) {
            __voreld_log(VOREL_LOG_ERROR, "runtime", __LINE__,
                         "refused interpreter \"%s\": name already registered", ip->name);
            return false;
        }
    }
    for (uint32_t k = 0; k < ip->key_num; ++k) {
        if (!name_fits(ip->result[k].key)) {
            __voreld_log(VOREL_LOG_ERROR, "runtime", __LINE__,
                         "refused interpreter \"%s\": key %u has an empty or unterminated name",
                         ip->name, k);
            return false;
        }
    }

    interps_.push_back(ip);
    entries_.push_back({ip, static_cast<unsigned>(keys_.size()), nullptr});
    for (uint32_t k = 0; k < ip->key_num; ++k) {
        vorel_iret *key = &ip->result[k];
        keys_.push_back(key);
        // KEYF_RELEASE is part of a key's static table entry, so the keys to
        // release can be listed once here.
        if (key->flags & KEYF_RELEASE) releasable_.push_back(key);
    }
    return true;
}

int Registry::find_key(std::string_view name) const {
    for (size_t slot = 0; slot < keys_.size(); ++slot)
        if (name == keys_[slot]->key) return static_cast<int>(slot);
    return -1;
}

} // namespace voreld
