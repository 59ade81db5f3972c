// The registry of interpreters that loaded modules hand to the host, and the
// per-packet cycle that drives them.
#pragma once

#include <voreld/voreld.h>

#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace voreld {

class Registry {
  public:
    // Keeps the record by address. Refuses a null record, one without an
    // interpreter function or key array, and a name already registered.
    bool add(vorel_interpreter *ip);

    std::span<vorel_interpreter *const> interpreters() const { return interps_; }

    // Every registered key, in registration order and then array order. A
    // key's position here is its slot, the number the cycle hands out.
    std::span<vorel_iret *const> keys() const { return keys_; }

    // Slot of the key with this name, or -1.
    int find_key(std::string_view name) const;

    // One packet: clear presence on every key, call every interpreter, hand
    // each present key of the arrays that came back to sink(slot, key) in
    // slot order, call done() (the keys are still valid there), then free
    // the values that are present and released.
    template <typename Sink, typename Done>
    void run(vorel_packet_msg *msg, Sink &&sink, Done &&done);
    template <typename Sink> void run(vorel_packet_msg *msg, Sink &&sink) {
        run(msg, sink, [] {});
    }

  private:
    // What the cycle needs of one record, in one place.
    struct Entry {
        vorel_interpreter *ip;
        unsigned first_slot;  // slot of its first key
        vorel_iret *answer;   // this packet's result
    };

    std::vector<vorel_interpreter *> interps_;
    std::vector<Entry> entries_; // per interpreter, in registration order
    std::vector<vorel_iret *> keys_;
    std::vector<vorel_iret *> releasable_; // keys whose static flags carry KEYF_RELEASE
};

template <typename Sink, typename Done>
void Registry::run(vorel_packet_msg *msg, Sink &&sink, Done &&done) {
    for (const Entry &e : entries_) {
        vorel_iret *const keys = e.ip->result;
        const uint32_t n = e.ip->key_num;
        for (uint32_t k = 0; k < n; ++k)
            keys[k].flags &= static_cast<uint16_t>(~KEYF_PRESENT);
    }

    for (Entry &e : entries_)
        e.answer = e.ip->interp(e.ip, msg);

    // The keys are read from the registered array, whose slots they have:
    // the answer only says whether there is anything to read.
    for (const Entry &e : entries_) {
        if (e.answer == nullptr) continue;
        const vorel_iret *const keys = e.ip->result;
        const uint32_t n = e.ip->key_num;
        for (uint32_t k = 0; k < n; ++k)
            if (keys[k].flags & KEYF_PRESENT) sink(e.first_slot + k, keys[k]);
    }

    done();

    for (vorel_iret *key : releasable_)
        if ((key->flags & (KEYF_PRESENT | KEYF_RELEASE)) == (KEYF_PRESENT | KEYF_RELEASE))
            std::free(key->value.ptr);
}

// The registry that the host services of the shared header feed.
Registry &host_registry();

// Loads a module with dlopen; its load-time entry registers its
// interpreters into host_registry(). On failure returns false with the
// loader's own words in error. A module already loaded is refused, since
// loading it again would not run its entry again.
bool load_module(const std::string &path, std::string &error);

// Messages of __voreld_log below this level are not written (default: all
// but debug).
void set_log_threshold(int level);

} // namespace voreld
