/*
 * Checks three interpreters: "raw" turns link-layer bytes into text and hands out the packet
 * pointer and length, "oob" exposes the message's metadata, and "ahesp" reads the SPI of ESP and
 * AH packets. Each test fills in a message, runs the interpreter and reads the keys from its
 * result array. Ownership differs between the pointer keys: the raw.mac text is a heap block that
 * must be freed after use, while raw.pkt and the oob texts point into the message and are good
 * only as long as it lives.
 */
#include "tests/support/base_module.h"

#include <cstdlib>

namespace voreld::test {
namespace {

// Copies the text into a string, so the result stays usable after release_mac() has freed the
// block. The key must be present, since the pointer has to lead to NUL-terminated text.
std::string text_of(const vorel_iret &k) {
    return static_cast<const char *>(k.value.ptr);
}

// The text is the host's to free; these tests play the host.
void release_mac(vorel_interpreter *ip) {
    // The pointer is not cleared after the free, so this may run only once per interpreted packet.
    // The presence test matters for the same reason: an absent key can still hold the pointer of
    // an earlier packet.
    vorel_iret &mac = key_of(ip, "raw.mac");
    if (present(mac)) std::free(mac.value.ptr);
}

// Each byte becomes two lowercase hex digits and a separator, which is a colon between bytes and a
// space after the last one. Three bytes therefore give nine characters.
TEST(Raw, FormatsTheLinkLayerBytes) {
    vorel_interpreter *ip = interpreter("raw");
    const struct {
        std::vector<uint8_t> mac;
        const char *text;
    } cases[] = {
        {{0xff}, "ff "},
        {{0x01, 0x02, 0xfe}, "01:02:fe "},
        {{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, "00:1a:2b:3c:4d:5e "},
        {{0x0a, 0xab, 0x80, 0x7f}, "0a:ab:80:7f "},
    };
    for (const auto &c : cases) {
        Message m(ipv4(6, {}));
        m->mac_len = static_cast<uint8_t>(c.mac.size());
        std::memcpy(m->mac, c.mac.data(), c.mac.size());
        ASSERT_EQ(interpret(ip, m), ip->result);
        const vorel_iret &mac = key_of(ip, "raw.mac");
        // KEYF_RELEASE tells the host that it owns the block behind the pointer.
        EXPECT_EQ(mac.flags, KEYF_PRESENT | KEYF_RELEASE);
        EXPECT_EQ(text_of(mac), c.text);
        EXPECT_EQ(std::strlen(c.text), 3 * c.mac.size()) << "no spare byte in the block";
        release_mac(ip);
    }
}

TEST(Raw, MacLenBeyondTheFieldFormatsTheEightyBytesThere) {
    vorel_interpreter *ip = interpreter("raw");
    Message m(ipv4(6, {}));
    // The field holds 80 bytes, so a claimed length of 255 has to be cut to that. Without the cut,
    // formatting would run on into the payload, which starts right behind the field.
    m->mac_len = 255;
    for (size_t i = 0; i < VOREL_MAC_CAPACITY; ++i)
        m->mac[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(interpret(ip, m), ip->result);
    const std::string text = text_of(key_of(ip, "raw.mac"));
    // 80 bytes at three characters each give 240, and the last byte formatted is number 79, which
    // is 0x4f.
    EXPECT_EQ(text.size(), 3u * VOREL_MAC_CAPACITY);
    EXPECT_EQ(text.substr(0, 9), "00:01:02:");
    EXPECT_EQ(text.substr(text.size() - 4), ":4f ");
    release_mac(ip);
}

TEST(Raw, PacketPointerAndLength) {
    vorel_interpreter *ip = interpreter("raw");
    Message m(ipv4(17, {1, 2, 3}));
    m->mac_len = 0;
    ASSERT_EQ(interpret(ip, m), ip->result);
    EXPECT_FALSE(present(key_of(ip, "raw.mac"))) << "no link-layer bytes, no text";
    EXPECT_EQ(key_of(ip, "raw.pkt").value.ptr, m->payload);
    // The payload starts at byte 185 of the message, inside the tail padding of the struct, so it
    // cannot be found by adding sizeof.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(m.msg()) + 185, m->payload);
    // 20 header bytes and 3 payload bytes.
    EXPECT_EQ(key_of(ip, "raw.pktlen").value.ui32, 23u);

    // data_len keeps its low 32 bits; an empty packet still has both keys.
    Message empty({});
    // The second length is 2^32 + 5, of which 5 remains. Neither a zero length nor a truncated one
    // makes a key absent.
    for (uint64_t len : {uint64_t{0}, (uint64_t{1} << 32) + 5}) {
        empty->data_len = len; // raw reads no packet byte
        ASSERT_EQ(interpret(ip, empty), ip->result);
        EXPECT_TRUE(present(key_of(ip, "raw.pkt")));
        EXPECT_TRUE(present(key_of(ip, "raw.pktlen")));
        EXPECT_EQ(key_of(ip, "raw.pktlen").value.ui32, static_cast<uint32_t>(len));
    }
}

TEST(Oob, CopiesMetadataAndPointsAtTheTexts) {
    vorel_interpreter *ip = interpreter("oob");
    Message m(ipv4(6, {}));
    std::strcpy(m->prefix, "DROP in: ");
    std::strcpy(m->indev_name, "eth0");
    // The mark is 64 bits wide in the message and 32 in the key, so 2^32 + 7 must come out as 7.
    m->mark = (uint64_t{1} << 32) + 7;
    m->timestamp_sec = 1700000000;
    m->timestamp_usec = 123456;
    ASSERT_EQ(interpret(ip, m), ip->result);

    const char *names[] = {"oob.prefix", "oob.time.sec", "oob.time.usec",
                           "oob.mark",   "oob.in",       "oob.out"};
    const uint16_t types[] = {VTYPE_STRING, VTYPE_UINT32, VTYPE_UINT32,
                              VTYPE_UINT32, VTYPE_STRING, VTYPE_STRING};
    ASSERT_EQ(ip->key_num, 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_STREQ(ip->result[i].key, names[i]);
        EXPECT_EQ(ip->result[i].type, types[i]);
        EXPECT_EQ(ip->result[i].flags, KEYF_PRESENT) << names[i];
    }
    // Comparing addresses rather than text proves that the interpreter hands out the message's own
    // fields and makes no copy, which is why these keys carry no KEYF_RELEASE.
    EXPECT_EQ(key_of(ip, "oob.prefix").value.ptr, m->prefix);
    EXPECT_EQ(key_of(ip, "oob.in").value.ptr, m->indev_name);
    EXPECT_EQ(key_of(ip, "oob.out").value.ptr, m->outdev_name);
    EXPECT_EQ(text_of(key_of(ip, "oob.out")), "") << "empty name, still present";
    EXPECT_EQ(key_of(ip, "oob.mark").value.ui32, 7u);
    EXPECT_EQ(key_of(ip, "oob.time.sec").value.ui32, 1700000000u);
    EXPECT_EQ(key_of(ip, "oob.time.usec").value.ui32, 123456u);
}

// The seconds alone decide whether both time keys are present. Zero seconds means no time even
// with 500 microseconds set, while 2^32 seconds counts as a time although its low 32 bits are 0.
TEST(Oob, TimeKeysFollowTheSeconds) {
    vorel_interpreter *ip = interpreter("oob");
    const struct {
        int64_t sec, usec;
        bool present;
        uint32_t sec_value, usec_value;
    } cases[] = {
        {int64_t{1} << 32, 9, true, 0, 9}, // the test takes 64 bits, the value keeps 32
        {-1, -1, true, 0xffffffffu, 0xffffffffu},
        {0, 500, false, 0xffffffffu, 0xffffffffu}, // absent, and the old values stay
    };
    // The order of the cases matters: the last one expects the 0xffffffff values that the -1 case
    // before it left behind.
    for (const auto &c : cases) {
        Message m(ipv4(6, {}));
        m->timestamp_sec = c.sec;
        m->timestamp_usec = c.usec;
        // No host reset here: "oob" itself must drop an earlier packet's time.
        ASSERT_EQ(ip->interp(ip, m.msg()), ip->result);
        const vorel_iret &sec = key_of(ip, "oob.time.sec");
        const vorel_iret &usec = key_of(ip, "oob.time.usec");
        EXPECT_EQ(present(sec), c.present) << c.sec;
        EXPECT_EQ(present(usec), c.present) << c.sec;
        EXPECT_EQ(sec.value.ui32, c.sec_value);
        EXPECT_EQ(usec.value.ui32, c.usec_value);
    }
}

TEST(Oob, UnterminatedTextIsLeftAbsent) {
    vorel_interpreter *ip = interpreter("oob");
    Message m(ipv4(6, {}));
    // Filling the whole field leaves no room for a NUL, so a reader of the text would run past its
    // end. The key must stay absent, but the other keys of the same packet must still be
    // delivered.
    std::memset(m->prefix, 'A', sizeof m->prefix);
    std::memset(m->indev_name, 'B', sizeof m->indev_name);
    std::strcpy(m->outdev_name, "fifteen-chars-x");
    ASSERT_EQ(interpret(ip, m), ip->result);
    EXPECT_FALSE(present(key_of(ip, "oob.prefix")));
    EXPECT_FALSE(present(key_of(ip, "oob.in")));
    EXPECT_TRUE(present(key_of(ip, "oob.out"))) << "15 characters and the NUL fit";
    EXPECT_TRUE(present(key_of(ip, "oob.mark")));
}

// The fields are searched for their NUL a word at a time: bytes with the
// high bit set must not pass for a NUL, and one at either end of a word
// must be found.
TEST(Oob, NulIsFoundAnywhereInTheField) {
    vorel_interpreter *ip = interpreter("oob");
    for (const uint8_t fill : {0x01, 0x7f, 0x80, 0x81, 0xfe, 0xff}) {
        // -1 stands for no NUL at all. 7 and 8, like 15 and 16, lie on both sides of an 8-byte
        // word boundary, and 31 is the last byte of prefix. The interface name has only 16 bytes,
        // so for 16 and 31 it stays unterminated and its key must be absent.
        for (const int nul : {-1, 0, 7, 8, 15, 16, 31}) {
            Message m(ipv4(6, {}));
            std::memset(m->prefix, fill, sizeof m->prefix);
            std::memset(m->indev_name, fill, sizeof m->indev_name);
            if (nul >= 0) m->prefix[nul] = '\0';
            if (nul >= 0 && nul < 16) m->indev_name[nul] = '\0';
            ASSERT_EQ(interpret(ip, m), ip->result);
            // The unary plus prints the fill byte as a number instead of a character.
            EXPECT_EQ(present(key_of(ip, "oob.prefix")), nul >= 0) << +fill << " " << nul;
            EXPECT_EQ(present(key_of(ip, "oob.in")), nul >= 0 && nul < 16) << +fill << " " << nul;
        }
    }
}

// ESP carries the SPI in its first four bytes and AH in bytes 4 to 7, so three bytes of ESP or
// seven of AH are one too few. A first byte of 0x46 means a header of six words, which moves the
// ESP start from byte 20 to byte 24.
TEST(AhEsp, SpiOfEspAndAhOnly) {
    vorel_interpreter *ip = interpreter("ahesp");
    ASSERT_EQ(ip->key_num, 1u);
    EXPECT_STREQ(ip->result[0].key, "ahesp.spi");
    EXPECT_EQ(ip->result[0].type, VTYPE_UINT32);

    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        bool present;
        uint32_t spi;
    } cases[] = {
        {"esp", ipv4(50, {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1}), true, 0xdeadbeef},
        {"ah", ipv4(51, {0x32, 0x04, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01, 0, 0, 0, 1}), true,
         0x1001},
        {"esp behind options", ipv4(50, {0x00, 0x00, 0x01, 0x00}, 0x46), true, 0x100},
        {"esp cut short", ipv4(50, {0xde, 0xad, 0xbe}), false, 0},
        {"ah cut short", ipv4(51, {0x32, 0x04, 0x00, 0x00, 0x00, 0x00, 0x10}), false, 0},
        {"tcp", ipv4(6, {0xde, 0xad, 0xbe, 0xef}), false, 0},
        {"udp", ipv4(17, {0xde, 0xad, 0xbe, 0xef}), false, 0},
        {"icmp", ipv4(1, {0xde, 0xad, 0xbe, 0xef}), false, 0},
        {"no header", {0x45}, false, 0},
    };
    for (const auto &c : cases) {
        Message m(c.bytes);
        // Unlike "ip", this interpreter does not return null for a packet too short for a header;
        // only the presence flag tells that there is no SPI.
        EXPECT_EQ(interpret(ip, m), ip->result)
            << c.what << ": the array is returned for every packet";
        EXPECT_EQ(present(ip->result[0]), c.present) << c.what;
        // The value of an absent key is unspecified here, so the zeros in those rows are fillers
        // and are not compared.
        if (c.present) {
            EXPECT_EQ(ip->result[0].value.ui32, c.spi) << c.what;
        }
    }
}

} // namespace
} // namespace voreld::test
