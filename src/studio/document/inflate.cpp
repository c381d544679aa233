/*
 * Inflates one deflate stream into a string with zlib, growing the output as needed and stopping
 * once a size limit is passed. The limit is the smaller of the per-stream cap and what the shared
 * budget has left. What was produced is charged to that budget even when the stream turns out to
 * be bad.
 */
#include "studio/document/inflate.hpp"

#include <algorithm>
#include <zlib.h>

namespace ombrix::reader {

Result<std::string> inflate_stream(std::string_view data, DeflateWrapper wrapper, InflateBudget& budget) {
    const std::size_t limit = std::min(budget.per_stream(), budget.remaining());
    z_stream zs{};
    if (inflateInit2(&zs, wrapper == DeflateWrapper::Raw ? -MAX_WBITS : MAX_WBITS) != Z_OK)
        return fail("inflater could not start");
    std::string out;
    // One byte beyond the limit is allowed for, so a stream of exactly limit bytes can finish
    // while a longer one shows itself by producing limit + 1.
    out.resize(std::min<std::size_t>(std::max<std::size_t>(data.size() * 4, 4096), limit + 1));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    std::size_t in_left = data.size();
    std::size_t produced = 0;
    int rc = Z_OK;
    while (true) {
        if (zs.avail_in == 0 && in_left > 0) {
            const auto chunk = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
            zs.avail_in = chunk;
            in_left -= chunk;
        }
        if (produced == out.size()) {
            if (out.size() > limit) break;
            out.resize(std::min(out.size() * 2, limit + 1));
        }
        const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(room);
        rc = inflate(&zs, Z_NO_FLUSH);
        produced += room - zs.avail_out;
        if (rc == Z_STREAM_END || produced > limit) break;
        // With output room left and no input left, the stream was cut short. If only the output
        // was full, the loop goes on and enlarges it.
        if (rc == Z_BUF_ERROR && zs.avail_out != 0 && zs.avail_in == 0 && in_left == 0) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    }
    inflateEnd(&zs);
    budget.spend(produced);
    if (produced > limit) {
        if (limit < budget.per_stream())
            return fail("inflated data exceeds the limit for one document");
        return fail("inflated size exceeds the limit of {} MiB", budget.per_stream() >> 20);
    }
    if (rc == Z_STREAM_END) {
        out.resize(produced);
        return out;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR)
        return fail("corrupt deflate stream");
    return fail("incomplete deflate stream");
}

}  // namespace ombrix::reader
