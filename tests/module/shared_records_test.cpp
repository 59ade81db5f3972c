/*
 * Pins the memory layout of the key, interpreter and message records, and the numeric type and
 * flag codes. Offsets and sizes are compared with literals, so moving, resizing or inserting a
 * member fails here rather than being misread by a binary built against the earlier layout. The
 * last test sets the C++ compiler's figures against those in vorel_c_layout, so that C and C++
 * code can share the records. The numbers assume 8-byte pointers.
 */
#include <voreld/voreld.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

// Declared without a bound, so the compiler cannot check its length: it needs at least the ten
// entries of cxx below, in the same order.
extern "C" const size_t vorel_c_layout[];

namespace {

TEST(SharedRecords, KeyRecordLayout) {
    const struct {
        const char *member;
        size_t offset, size;
    } members[] = {
        {"next", offsetof(vorel_iret, next), sizeof(vorel_iret::next)},
        {"cur_next", offsetof(vorel_iret, cur_next), sizeof(vorel_iret::cur_next)},
        {"len", offsetof(vorel_iret, len), sizeof(vorel_iret::len)},
        {"type", offsetof(vorel_iret, type), sizeof(vorel_iret::type)},
        {"flags", offsetof(vorel_iret, flags), sizeof(vorel_iret::flags)},
        {"key", offsetof(vorel_iret, key), sizeof(vorel_iret::key)},
        {"value", offsetof(vorel_iret, value), sizeof(vorel_iret::value)},
    };
    // Pairs of offset and size, matched to members by index. Each member starts where the one
    // before it ends, for instance 16 + 4 = 20 and 24 + 32 = 56, so the record has no gaps up to
    // byte 64.
    const size_t expected[][2] = {{0, 8}, {8, 8}, {16, 4}, {20, 2}, {22, 2}, {24, 32}, {56, 8}};
    for (size_t i = 0; i < std::size(members); ++i) {
        EXPECT_EQ(members[i].offset, expected[i][0]) << members[i].member;
        EXPECT_EQ(members[i].size, expected[i][1]) << members[i].member;
    }
    // Every union member starts at the first byte, with its own width and sign.
    vorel_iret k{};
    const void *v = &k.value;
    EXPECT_EQ(static_cast<const void *>(&k.value.b), v);
    EXPECT_EQ(static_cast<const void *>(&k.value.ui64), v);
    EXPECT_EQ(static_cast<const void *>(&k.value.i64), v);
    EXPECT_EQ(static_cast<const void *>(&k.value.ptr), v);
    // Addresses cannot reveal a wrong width or sign, so the types are compared at compile time; i8
    // and ui8, for example, differ in nothing else.
    static_assert(std::is_same_v<decltype(k.value.b), uint8_t> &&
                  std::is_same_v<decltype(k.value.ui8), uint8_t> &&
                  std::is_same_v<decltype(k.value.ui16), uint16_t> &&
                  std::is_same_v<decltype(k.value.ui32), uint32_t> &&
                  std::is_same_v<decltype(k.value.ui64), uint64_t> &&
                  std::is_same_v<decltype(k.value.i8), int8_t> &&
                  std::is_same_v<decltype(k.value.i16), int16_t> &&
                  std::is_same_v<decltype(k.value.i32), int32_t> &&
                  std::is_same_v<decltype(k.value.i64), int64_t> &&
                  std::is_same_v<decltype(k.value.ptr), void *>);
}

TEST(SharedRecords, InterpreterRecordLayout) {
    EXPECT_EQ(offsetof(vorel_interpreter, next), 0u);
    EXPECT_EQ(offsetof(vorel_interpreter, name), 8u);
    EXPECT_EQ(sizeof(vorel_interpreter::name), 32u);
    EXPECT_EQ(offsetof(vorel_interpreter, id), 40u);
    EXPECT_EQ(sizeof(vorel_interpreter::id), 4u);
    // id ends at byte 44, and the function pointer needs 8-byte alignment, so four bytes of
    // padding come first. The same happens between key_num, which ends at 60, and result at 64.
    EXPECT_EQ(offsetof(vorel_interpreter, interp), 48u);
    EXPECT_EQ(offsetof(vorel_interpreter, key_num), 56u);
    EXPECT_EQ(sizeof(vorel_interpreter::key_num), 4u);
    EXPECT_EQ(offsetof(vorel_interpreter, result), 64u);
}

// outdev_name ends at byte 60, but the 8-byte data_len has to start at 64. Behind it the fields
// follow without gaps: 72 + 32 = 104 for mac_len, then 105 for mac.
TEST(SharedRecords, PacketMessageLayout) {
    const struct {
        const char *member;
        size_t offset, size, expected_offset, expected_size;
    } members[] = {
        {"mark", offsetof(vorel_packet_msg, mark), sizeof(vorel_packet_msg::mark), 0, 8},
        {"timestamp_sec", offsetof(vorel_packet_msg, timestamp_sec),
         sizeof(vorel_packet_msg::timestamp_sec), 8, 8},
        {"timestamp_usec", offsetof(vorel_packet_msg, timestamp_usec),
         sizeof(vorel_packet_msg::timestamp_usec), 16, 8},
        {"hook", offsetof(vorel_packet_msg, hook), sizeof(vorel_packet_msg::hook), 24, 4},
        {"indev_name", offsetof(vorel_packet_msg, indev_name), sizeof(vorel_packet_msg::indev_name),
         28, 16},
        {"outdev_name", offsetof(vorel_packet_msg, outdev_name),
         sizeof(vorel_packet_msg::outdev_name), 44, 16},
        {"data_len", offsetof(vorel_packet_msg, data_len), sizeof(vorel_packet_msg::data_len), 64,
         8},
        {"prefix", offsetof(vorel_packet_msg, prefix), sizeof(vorel_packet_msg::prefix), 72, 32},
        {"mac_len", offsetof(vorel_packet_msg, mac_len), sizeof(vorel_packet_msg::mac_len), 104, 1},
        {"mac", offsetof(vorel_packet_msg, mac), sizeof(vorel_packet_msg::mac), 105, 80},
    };
    for (const auto &m : members) {
        EXPECT_EQ(m.offset, m.expected_offset) << m.member;
        EXPECT_EQ(m.size, m.expected_size) << m.member;
    }
    // mac ends at 105 + 80 = 185 and the payload follows at once, unaligned. The struct size is
    // rounded up to 192, a multiple of 8, so the space a message needs must be counted from the
    // payload offset and not from sizeof.
    EXPECT_EQ(offsetof(vorel_packet_msg, payload), 185u);
    EXPECT_EQ(sizeof(vorel_packet_msg), 192u);
    // Offset and size say nothing about sign. It matters when a value is widened or compared, as
    // with seconds before the epoch, which are negative.
    EXPECT_TRUE(std::is_signed_v<decltype(vorel_packet_msg::timestamp_sec)>);
    EXPECT_TRUE(std::is_unsigned_v<decltype(vorel_packet_msg::mark)>);
}

TEST(SharedRecords, CodesAndTheCCompilersView) {
    EXPECT_EQ(VTYPE_UINT8, 0x0011);
    EXPECT_EQ(VTYPE_UINT16, 0x0012);
    EXPECT_EQ(VTYPE_UINT32, 0x0013);
    EXPECT_EQ(VTYPE_BOOL, 0x0050);
    EXPECT_EQ(VTYPE_IPV4, 0x0100);
    // The two pointer types have bit 15 set, 0x8000, which lets a reader tell a pointer from a
    // plain value without knowing each type.
    EXPECT_EQ(VTYPE_STRING, 0x8020);
    EXPECT_EQ(VTYPE_BYTES, 0x8030);
    EXPECT_EQ(KEYF_PRESENT, 0x0001);
    EXPECT_EQ(KEYF_RELEASE, 0x0002);

    // The order is a contract with vorel_c_layout, as entries are compared by index alone. A
    // failure reports just the entry number, which is counted from 0 in this list.
    const size_t cxx[] = {sizeof(vorel_packet_msg_t),
                          offsetof(vorel_packet_msg_t, payload),
                          sizeof(vorel_iret_t),
                          offsetof(vorel_iret_t, type),
                          offsetof(vorel_iret_t, flags),
                          offsetof(vorel_iret_t, key),
                          offsetof(vorel_iret_t, value),
                          sizeof(vorel_interpreter_t),
                          offsetof(vorel_interpreter_t, interp),
                          offsetof(vorel_interpreter_t, result)};
    for (size_t i = 0; i < std::size(cxx); ++i)
        EXPECT_EQ(vorel_c_layout[i], cxx[i]) << "entry " << i;
}

} // namespace
