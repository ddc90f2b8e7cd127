#pragma once
// A live-style WebM of one mono Opus track: a segment of unknown size with no
// seek head, cues or duration, so the file can be sent while it grows.

#include <cstdint>
#include <vector>

#include "core/media/ebml.h"

namespace orlavine::core {

// Packets per cluster at the recording cadence (500 ms of 20 ms packets).
inline constexpr std::size_t packets_per_cluster = 25;
// Milliseconds per packet.
inline constexpr std::uint64_t packet_duration_ms = 20;

struct WebmWriter {
    Bytes header;                       // made once
    std::vector<Bytes> pending_packets; // not yet written into a cluster
    std::uint64_t cluster_timecode = 0; // time of the next cluster, ms
};

WebmWriter webm_writer_new(std::uint16_t pre_skip);

// The EBML header, the segment start, Info and Tracks (173 bytes for a
// pre-skip of 312).
Bytes write_webm_header(std::uint16_t pre_skip);

// One cluster holding every pending packet, 20 ms apart from the cluster's
// time; advances the clock by their length and empties the list.
Bytes write_webm_cluster(WebmWriter& writer);

}  // namespace orlavine::core
