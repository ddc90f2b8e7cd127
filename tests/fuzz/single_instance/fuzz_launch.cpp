// libFuzzer target for the message a second launch hands to the running
// instance. Any bytes are a launch or a described refusal; a launch that reads
// is written back as exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/linux/single_instance_linux.h"

using namespace orlavine::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto launch = linux_backend::decode_launch(bytes);
    if (!launch) return 0;
    if (linux_backend::encode_launch(*launch) != bytes) {
        std::fprintf(stderr, "launch fuzz: a decoded launch is not written back as its bytes\n");
        std::abort();
    }
    return 0;
}
