/*
 * Produces the bytes of a WebM file with one Opus audio track. write_webm_header builds the EBML
 * header, an open-ended Segment, Info and Tracks once, and write_webm_cluster turns the packets
 * collected in a WebmWriter into one Cluster of SimpleBlocks. webm_writer_new stores the header
 * and encode_opus_frame fills pending_packets. Each cluster call empties those packets and
 * advances cluster_timecode, so clusters must be written in the order they are made.
 */
#include "core/media/webm_writer.h"

#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "core/lib/fatal.h"

namespace orlavine::core {

namespace {

using Id = std::initializer_list<std::uint8_t>;

// The span points into the initializer_list's array, which lives only until the end of the full
// expression; every call here uses it within that expression.
std::span<const std::uint8_t> id(Id bytes) { return {bytes.begin(), bytes.size()}; }

std::span<const std::uint8_t> text(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

void append_le(Bytes& out, std::uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

constexpr std::string_view app_name = "orlavine-desktop";
constexpr std::uint32_t opus_rate = 48000;

// RFC 7845 identification header, mono, mapping family 0.
Bytes opus_head(std::uint16_t pre_skip) {
    // Magic, version 1 and one channel, followed by little-endian fields: 19 bytes in all.
    Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
    append_le(head, pre_skip, 2);
    append_le(head, opus_rate, 4);
    append_le(head, 0, 2);  // output gain
    head.push_back(0);      // channel mapping family
    return head;
}

}  // namespace

Bytes write_webm_header(std::uint16_t pre_skip) {
    Bytes ebml;
    append(ebml, ebml_uint(id({0x42, 0x86}), 1));  // EBMLVersion
    append(ebml, ebml_uint(id({0x42, 0xF7}), 1));  // EBMLReadVersion
    append(ebml, ebml_uint(id({0x42, 0xF2}), 4));  // EBMLMaxIDLength
    append(ebml, ebml_uint(id({0x42, 0xF3}), 8));  // EBMLMaxSizeLength
    append(ebml, ebml_element(id({0x42, 0x82}), text("webm")));
    append(ebml, ebml_uint(id({0x42, 0x87}), 4));  // DocTypeVersion
    append(ebml, ebml_uint(id({0x42, 0x85}), 2));  // DocTypeReadVersion

    Bytes info;
    // With a scale of 1,000,000 ns, cluster timecodes and block offsets below count milliseconds.
    append(info, ebml_uint(id({0x2A, 0xD7, 0xB1}), 1000000));  // TimecodeScale: milliseconds
    append(info, ebml_element(id({0x4D, 0x80}), text(app_name)));
    append(info, ebml_element(id({0x57, 0x41}), text(app_name)));

    std::array<std::uint8_t, 8> rate{};
    const auto rate_bits = std::bit_cast<std::uint64_t>(static_cast<double>(opus_rate));
    // The double's bits are written most significant byte first, the order in which EBML stores
    // floats.
    for (unsigned i = 0; i < 8; ++i) rate[i] = static_cast<std::uint8_t>(rate_bits >> (56 - 8 * i));
    Bytes audio;
    append(audio, ebml_element(id({0xB5}), rate));  // SamplingFrequency
    append(audio, ebml_uint(id({0x9F}), 1));        // Channels

    Bytes track;
    append(track, ebml_uint(id({0xD7}), 1));        // TrackNumber
    append(track, ebml_uint(id({0x73, 0xC5}), 1));  // TrackUID
    append(track, ebml_uint(id({0x83}), 2));        // TrackType: audio
    append(track, ebml_element(id({0x86}), text("A_OPUS")));
    append(track, ebml_element(id({0x63, 0xA2}), opus_head(pre_skip)));
    // Pre-skip samples converted to nanoseconds: a pre_skip of 312 gives 6,500,000.
    append(track, ebml_uint(id({0x56, 0xAA}), std::uint64_t{pre_skip} * 1000000000 / opus_rate));  // CodecDelay, ns
    append(track, ebml_uint(id({0x56, 0xBB}), 80000000));  // SeekPreRoll: 80 ms
    append(track, ebml_element(id({0xE1}), audio));

    Bytes header = ebml_element(id({0x1A, 0x45, 0xDF, 0xA3}), ebml);
    // Segment of unknown size: everything after it belongs to it.
    append(header, Bytes{0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    append(header, ebml_element(id({0x15, 0x49, 0xA9, 0x66}), info));
    append(header, ebml_element(id({0x16, 0x54, 0xAE, 0x6B}), ebml_element(id({0xAE}), track)));
    return header;
}

WebmWriter webm_writer_new(std::uint16_t pre_skip) {
    WebmWriter writer;
    writer.header = write_webm_header(pre_skip);
    writer.pending_packets.reserve(packets_per_cluster);
    return writer;
}

Bytes write_webm_cluster(WebmWriter& writer) {
    // A block's time is a signed 16-bit offset from its cluster.
    if (writer.pending_packets.size() * packet_duration_ms > 32767) {
        fatal("webm cluster holds more packets than its block times can reach");
    }
    // Only a reserve estimate, with 16 bytes of room for the timecode and for each block's ID,
    // size and header; a wrong guess costs a reallocation, not correctness.
    std::size_t size = 16;
    for (const Bytes& packet : writer.pending_packets) size += packet.size() + 16;
    Bytes data;
    data.reserve(size);
    append(data, ebml_uint(id({0xE7}), writer.cluster_timecode));  // Timecode
    Bytes block;
    for (std::size_t k = 0; k < writer.pending_packets.size(); ++k) {
        const Bytes& packet = writer.pending_packets[k];
        // The offset is at most 32767, so its uint16 bytes equal the signed 16-bit value the block
        // header holds.
        const auto relative = static_cast<std::uint16_t>(k * packet_duration_ms);
        // Block header: track number 1 as a one-byte varint (0x81), the offset big-endian, then
        // flags 0x80.
        block.assign({0x81, static_cast<std::uint8_t>(relative >> 8), static_cast<std::uint8_t>(relative), 0x80});
        block.insert(block.end(), packet.begin(), packet.end());
        append(data, ebml_element(id({0xA3}), block));  // SimpleBlock, track 1, keyframe
    }
    // The next cluster starts right after this cluster's last packet.
    writer.cluster_timecode += packet_duration_ms * writer.pending_packets.size();
    writer.pending_packets.clear();
    // The Cluster's size is known here, unlike the Segment's.
    return ebml_element(id({0x1F, 0x43, 0xB6, 0x75}), data);
}

}  // namespace orlavine::core
