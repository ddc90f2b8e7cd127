/*
 * Checks the WebM byte stream the writer produces. The header from write_webm_header and
 * webm_writer_new is compared byte for byte against a hex golden. Clusters from write_webm_cluster
 * are parsed back with a small EBML reader defined here. read_vint and read_elements split a
 * buffer into id, size and payload, uint_of reads a payload as an integer, and check_cluster uses
 * them to match a Cluster's timecode and each SimpleBlock against the packets that packet()
 * builds. The cluster test fills the writer's pending_packets before each write, and each write
 * must drain them.
 */
#include "core/media/webm_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace orlavine::core {
namespace {

// Reads whitespace-separated hex tokens, so the golden's double spaces only group elements for the
// reader. std::stoul throws on a token that is not hex, and the cast keeps only the low byte of a
// larger value.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    std::istringstream in(hex);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// Laid out by hand from the format: EBML header, segment of unknown size,
// Info, Tracks with one Opus TrackEntry.
const char* const golden_header_312 =
    // EBML (36)
    "1A 45 DF A3 9F  42 86 81 01  42 F7 81 01  42 F2 81 04  42 F3 81 08"
    "  42 82 84 77 65 62 6D  42 87 81 04  42 85 81 02"
    // Segment, unknown size (12)
    "  18 53 80 67 01 FF FF FF FF FF FF FF"
    // Info (50)
    "  15 49 A9 66 AD  2A D7 B1 83 0F 42 40"
    "  4D 80 90 6F 72 6C 61 76 69 6E 65 2D 64 65 73 6B 74 6F 70"
    "  57 41 90 6F 72 6C 61 76 69 6E 65 2D 64 65 73 6B 74 6F 70"
    // Tracks (75)
    "  16 54 AE 6B C6  AE C4  D7 81 01  73 C5 81 01  83 81 02  86 86 41 5F 4F 50 55 53"
    "  63 A2 93 4F 70 75 73 48 65 61 64 01 01 38 01 80 BB 00 00 00 00 00"
    "  56 AA 83 63 2E A0  56 BB 84 04 C4 B4 00"
    "  E1 8D B5 88 40 E7 70 00 00 00 00 00  9F 81 01";

TEST(WebmHeader, MatchesTheHandLaidGolden) {
    const Bytes golden = from_hex(golden_header_312);
    // Asserting the length first stops the test on a wrongly typed golden before the byte
    // comparison runs.
    ASSERT_EQ(golden.size(), 173U);
    EXPECT_EQ(write_webm_header(312), golden);
    // The writer's stored header must be the same bytes that write_webm_header gives for the same
    // pre-skip.
    EXPECT_EQ(webm_writer_new(312).header, golden);
}

TEST(WebmHeader, PreSkipReachesCodecPrivateAndCodecDelay) {
    // 1000 samples: CodecDelay 20833333 ns takes four bytes instead of three.
    const Bytes header = write_webm_header(1000);
    // One byte longer than the 312 golden only because the delay needs a four-byte payload.
    ASSERT_EQ(header.size(), 174U);
    const Bytes opus_head = from_hex("4F 70 75 73 48 65 61 64 01 01 E8 03 80 BB 00 00 00 00 00");
    // std::search only requires the bytes to appear somewhere, so this check does not depend on
    // where the surrounding elements sit.
    EXPECT_NE(std::search(header.begin(), header.end(), opus_head.begin(), opus_head.end()), header.end());
    // The size byte 84 declares a four-byte payload, which is the extra byte in the 174-byte
    // header.
    const Bytes delay = from_hex("56 AA 84 01 3D E4 35");
    EXPECT_NE(std::search(header.begin(), header.end(), delay.begin(), delay.end()), header.end());
}

// A small reader of EBML elements, enough to walk a cluster.
struct Element {
    // The ID keeps its length-marker bits, so it compares directly against values such as
    // 0x1F43B675.
    std::uint32_t id;
    Bytes data;
};

// Reads one EBML variable-length integer at `at` and moves `at` past it. The length is the
// position of the first set bit in the first byte. With keep_marker the marker stays in the value,
// as IDs are written. Without it the marker is masked off, as for sizes. b.at throws
// std::out_of_range on a truncated buffer.
std::uint64_t read_vint(const Bytes& b, std::size_t& at, bool keep_marker) {
    const std::uint8_t first = b.at(at);
    unsigned length = 1;
    while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
    // Example: a first byte of 0x84 is one byte long, and 0x84 & (0xFF >> 1) gives the size 4.
    std::uint64_t value = keep_marker ? first : first & (0xFF >> length);
    for (unsigned i = 1; i < length; ++i) value = (value << 8) | b.at(at + i);
    at += length;
    return value;
}

// Splits a buffer into consecutive elements at one level only. Callers go one level deeper by
// passing an element's data back in. An unknown size such as the Segment's all-ones value reads as
// a huge number and hits the bounds check, so only known-size elements can be walked.
std::vector<Element> read_elements(const Bytes& b) {
    std::vector<Element> out;
    std::size_t at = 0;
    while (at < b.size()) {
        const auto id = static_cast<std::uint32_t>(read_vint(b, at, true));
        const std::uint64_t size = read_vint(b, at, false);
        // A size that runs past the buffer records a test failure and returns the elements read so
        // far.
        if (at + size > b.size()) {
            ADD_FAILURE() << "element runs past its parent";
            break;
        }
        out.push_back({id, Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + size))});
        at += size;
    }
    return out;
}

// Reads the payload big-endian. An empty payload gives 0.
std::uint64_t uint_of(const Bytes& data) {
    std::uint64_t v = 0;
    for (std::uint8_t byte : data) v = (v << 8) | byte;
    return v;
}

// Packet k is 3 + k bytes for even k and 200 + k for odd k, so packet(0) has 3 bytes and packet(1)
// has 201. Its contents depend on k, so a block holding the wrong packet fails the comparison.
Bytes packet(std::size_t k) {
    // Lengths on both sides of the one-byte size limit.
    Bytes p(k % 2 == 0 ? 3 + k : 200 + k);
    // Byte i is 7k + i, wrapped to 8 bits by the cast.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(k * 7 + i);
    return p;
}

// Expects exactly one Cluster. Its first child must be the Timecode, followed by exactly `count`
// SimpleBlocks for packets first_packet onward, each 20 ms after the one before.
void check_cluster(const Bytes& cluster, std::uint64_t timecode, std::size_t first_packet, std::size_t count) {
    const std::vector<Element> top = read_elements(cluster);
    ASSERT_EQ(top.size(), 1U);
    EXPECT_EQ(top[0].id, 0x1F43B675U);
    const std::vector<Element> children = read_elements(top[0].data);
    ASSERT_EQ(children.size(), count + 1);
    EXPECT_EQ(children[0].id, 0xE7U);
    EXPECT_EQ(uint_of(children[0].data), timecode);
    for (std::size_t k = 0; k < count; ++k) {
        SCOPED_TRACE(k);
        const Element& block = children[k + 1];
        EXPECT_EQ(block.id, 0xA3U);
        // A block starts with four bytes: a one-byte track number, a signed 16-bit relative time
        // and a flags byte.
        ASSERT_GE(block.data.size(), 4U);
        EXPECT_EQ(block.data[0], 0x81) << "track 1";
        // The relative time is big-endian and signed. Block k sits 20*k ms after the cluster
        // timecode, so the 25th block of a step is at 480.
        const auto relative = static_cast<std::int16_t>(block.data[1] << 8 | block.data[2]);
        EXPECT_EQ(relative, static_cast<std::int16_t>(20 * k));
        EXPECT_EQ(block.data[3], 0x80) << "keyframe";
        EXPECT_EQ(Bytes(block.data.begin() + 4, block.data.end()), packet(first_packet + k));
    }
}

TEST(WebmCluster, HoldsPendingPacketsTwentyMillisecondsApart) {
    WebmWriter writer = webm_writer_new(312);
    struct Step {
        std::size_t packets;
        std::uint64_t timecode;
    };
    // The expected timecodes advance 20 ms per packet written: 25 packets from 0 reach 500, 25
    // more reach 1000, 3 reach 1060, and the last single packet leaves the clock at 1080.
    const Step steps[] = {{25, 0}, {25, 500}, {3, 1000}, {1, 1060}};
    std::size_t next_packet = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.timecode);
        // Packet numbers continue across steps, so every block is matched against a distinct
        // packet.
        for (std::size_t k = 0; k < s.packets; ++k) writer.pending_packets.push_back(packet(next_packet + k));
        const Bytes cluster = write_webm_cluster(writer);
        check_cluster(cluster, s.timecode, next_packet, s.packets);
        EXPECT_TRUE(writer.pending_packets.empty());
        next_packet += s.packets;
    }
    EXPECT_EQ(writer.cluster_timecode, 1080U);
}

}  // namespace
}  // namespace orlavine::core
