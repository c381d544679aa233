/*
 * Builds two texts for endpoint code: a Guid in braced, upper-case hexadecimal, and a system error
 * as a sentence carrying its message and numeric code.
 */
#include <fmt/format.h>

#include "platform/audio/endpoint/endpoint.hpp"

namespace ombrix::audio {

std::string guid_text(const Guid& g) {
    return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.data1, g.data2,
                       g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                       g.data4[7]);
}

std::string system_error_text(std::string_view message, long code) {
    return fmt::format("The audio system returned an error: {} ({})", message, code);
}

}  // namespace ombrix::audio
