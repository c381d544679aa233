#pragma once
// Errors as values: a message plus the context lines added on the way out.
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ombrix {

struct Error {
    std::string message;               // innermost cause
    std::vector<std::string> context;  // added innermost first, shown outermost first

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}

    // "outer: inner: cause"
    [[nodiscard]] std::string describe() const {
        std::string out;
        for (auto it = context.rbegin(); it != context.rend(); ++it) {
            out += *it;
            out += ": ";
        }
        out += message;
        return out;
    }

    Error& with_context(std::string line) & {
        context.push_back(std::move(line));
        return *this;
    }
    Error&& with_context(std::string line) && {
        context.push_back(std::move(line));
        return std::move(*this);
    }
};

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

template <class... Args>
[[nodiscard]] inline std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

[[nodiscard]] inline std::unexpected<Error> fail_with(Error e) { return std::unexpected(std::move(e)); }

// Adds a context line to a failed result and passes a good one through.
template <class T>
[[nodiscard]] Result<T> context(Result<T> r, std::string line) {
    if (!r) r.error().with_context(std::move(line));
    return r;
}

}  // namespace ombrix
