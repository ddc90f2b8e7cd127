// libFuzzer target for the message a second launch hands to the running
// instance. Any bytes are a launch or a described refusal; a launch that reads
// keeps at most the argument cap, and one within it is written back as
// exactly the bytes it came from.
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
    if (launch->args.size() > kMaxLaunchArgs) {
        std::fprintf(stderr, "launch fuzz: more arguments kept than the cap\n");
        std::abort();
    }
    if (launch->args.size() == kMaxLaunchArgs) {
        // Perhaps cut: what was kept reads back as itself.
        auto again = linux_backend::decode_launch(linux_backend::encode_launch(*launch));
        if (!again || *again != *launch) {
            std::fprintf(stderr, "launch fuzz: a cut launch does not read back as itself\n");
            std::abort();
        }
        return 0;
    }
    if (linux_backend::encode_launch(*launch) != bytes) {
        std::fprintf(stderr, "launch fuzz: a decoded launch is not written back as its bytes\n");
        std::abort();
    }
    return 0;
}
