// Who allocates and who frees the one heap value, "raw.mac". This program
// interposes malloc and free so that it can fail an allocation on purpose
// and see every block the module hands over come back exactly once.
#include "tests/support/base_module.h"

#include <dlfcn.h>

#include <map>

// These run before the sanitizer has mapped its shadow memory, so they must
// not be instrumented.
#define NOT_INSTRUMENTED __attribute__((no_sanitize("address", "undefined")))

namespace {

bool fail_next_malloc = false;
bool tracking = false;
std::map<void *, int> *live_blocks = nullptr; // block -> times freed
size_t freed_twice = 0;

using MallocFn = void *(*)(size_t);
using FreeFn = void (*)(void *);

// dlsym may itself allocate while the real functions are being looked up
// (sanitizer start-up does so); those early blocks come from this arena.
alignas(16) unsigned char early_arena[1 << 16];
size_t early_used = 0;
bool resolving = false;

NOT_INSTRUMENTED bool from_arena(void *p) {
    auto *b = static_cast<unsigned char *>(p);
    return b >= early_arena && b < early_arena + sizeof early_arena;
}

NOT_INSTRUMENTED void *early_malloc(size_t size) {
    size = (size + 15) & ~size_t{15};
    if (size > sizeof early_arena - early_used) return nullptr;
    void *p = early_arena + early_used;
    early_used += size;
    return p;
}

template <typename Fn> NOT_INSTRUMENTED Fn next(const char *name, Fn &slot) {
    if (slot == nullptr && !resolving) {
        resolving = true;
        slot = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        resolving = false;
    }
    return slot;
}

MallocFn real_malloc = nullptr;
FreeFn real_free = nullptr;

} // namespace

extern "C" NOT_INSTRUMENTED void *malloc(size_t size) {
    if (fail_next_malloc) {
        fail_next_malloc = false;
        return nullptr;
    }
    MallocFn fn = next("malloc", real_malloc);
    if (fn == nullptr) return early_malloc(size);
    void *p = fn(size);
    if (tracking && p != nullptr) {
        tracking = false; // the map allocates too
        (*live_blocks)[p] = 0;
        tracking = true;
    }
    return p;
}

extern "C" NOT_INSTRUMENTED void free(void *p) {
    if (tracking && p != nullptr) {
        tracking = false;
        auto it = live_blocks->find(p);
        if (it != live_blocks->end() && ++it->second > 1) ++freed_twice;
        tracking = true;
    }
    if (p == nullptr || from_arena(p)) return;
    if (FreeFn fn = next("free", real_free)) fn(p);
}

namespace voreld::test {
namespace {

const uint8_t kMac[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

Message with_mac() {
    Message m(ipv4(6, std::vector<uint8_t>(20, 0)));
    m->mac_len = sizeof kMac;
    std::memcpy(m->mac, kMac, sizeof kMac);
    return m;
}

TEST(Ownership, AllocationFailureLogsAndWritesNothing) {
    vorel_interpreter *raw = interpreter("raw");
    Message earlier = with_mac();
    ASSERT_EQ(interpret(raw, earlier), raw->result);
    void *earlier_text = key_of(raw, "raw.mac").value.ptr;
    free(earlier_text);

    Message m = with_mac();
    testing::internal::CaptureStderr();
    fail_next_malloc = true;
    vorel_iret *result = interpret(raw, m);
    fail_next_malloc = false;
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(log.rfind("voreld: error: voreld_BASE:", 0), 0u) << log;
    EXPECT_NE(log.find(": OOM!!!\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(present_keys(raw), "");
    EXPECT_EQ(key_of(raw, "raw.mac").value.ptr, earlier_text) << "values untouched";

    // The next packet is handled as usual.
    EXPECT_EQ(interpret(raw, m), raw->result);
    free(key_of(raw, "raw.mac").value.ptr);
}

// Key by key (run) and as whole lists (hand_over), with packets with and
// without link-layer bytes in turn, so that a list made for one is never
// used for the other.
TEST(Ownership, HostFreesEveryTextExactlyOnce) {
    Registry &registry = base_registry();
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole);
        std::map<void *, int> blocks;
        live_blocks = &blocks;
        freed_twice = 0;
        size_t texts = 0;

        for (int i = 0; i < 8; ++i) {
            Message m = with_mac();
            // no text: the stale pointer must not be freed again
            const bool bare = i == 2 || i == 4 || i == 5;
            if (bare) m->mac_len = 0;
            void *text = nullptr;
            const auto see = [&](const vorel_iret &key) {
                if (std::strcmp(key.key, "raw.mac") == 0) text = key.value.ptr;
            };
            tracking = true;
            if (whole) {
                registry.hand_over(m.msg(), VOREL_FAMILY_IPV4, [&](const Registry::Keys &k) {
                    for (uint32_t j = 0; j < k.count; ++j)
                        see(*k.keys[j].key);
                });
            } else {
                registry.run(m.msg(), [&](unsigned, const vorel_iret &key) { see(key); });
            }
            tracking = false;
            if (bare) {
                EXPECT_EQ(text, nullptr);
                continue;
            }
            ASSERT_NE(text, nullptr);
            ++texts;
            ASSERT_TRUE(blocks.count(text)) << "allocated during this packet";
            EXPECT_EQ(blocks[text], 1) << "freed by the host, once";
        }
        live_blocks = nullptr;
        EXPECT_EQ(texts, 5u);
        EXPECT_EQ(freed_twice, 0u);
    }
}

} // namespace
} // namespace voreld::test
