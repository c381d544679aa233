// The built-in model archives, linked in as they were packed by the build.
#include <cstdint>

#include "engine/ns/dfn3/runtime.hpp"

// Embeds the file at path, a string literal, as read-only data between the symbols name_begin and
// name_end, and declares both for C++. The hidden visibility keeps them inside the linked binary.
// .previous returns to the section in use before; without it, whatever the compiler emits next
// would land in .rodata.
#define DFN3_BLOB(name, path)                     \
    asm(".section .rodata\n"                      \
        ".balign 64\n"                            \
        ".hidden " #name "_begin\n"               \
        ".globl " #name "_begin\n" #name          \
        "_begin:\n"                               \
        ".incbin \"" path "\"\n"                  \
        ".hidden " #name "_end\n"                 \
        ".globl " #name "_end\n" #name            \
        "_end:\n"                                 \
        ".previous\n");                           \
    extern "C" __attribute__((visibility("hidden"))) const std::uint8_t name##_begin[]; \
    extern "C" __attribute__((visibility("hidden"))) const std::uint8_t name##_end[];

#if defined(OMBRIX_DFN3_BEST_PATH) && defined(OMBRIX_DFN3_FAST_PATH)
// Both paths must be defined, otherwise neither archive is embedded.
DFN3_BLOB(ombrix_dfn3_best, OMBRIX_DFN3_BEST_PATH)
DFN3_BLOB(ombrix_dfn3_fast, OMBRIX_DFN3_FAST_PATH)
#endif

namespace ombrix::dfn3 {

#if defined(OMBRIX_DFN3_BEST_PATH) && defined(OMBRIX_DFN3_FAST_PATH)
std::span<const std::uint8_t> best_model_archive() {
    // The length is the distance between the two symbols; no size is stored.
    return {ombrix_dfn3_best_begin, static_cast<std::size_t>(ombrix_dfn3_best_end - ombrix_dfn3_best_begin)};
}
std::span<const std::uint8_t> fast_model_archive() {
    return {ombrix_dfn3_fast_begin, static_cast<std::size_t>(ombrix_dfn3_fast_end - ombrix_dfn3_fast_begin)};
}
#else
// Built without the model data: the model modes fail to load and pass audio through.
std::span<const std::uint8_t> best_model_archive() { return {}; }
// load_model_archive turns the empty span into an error message.
std::span<const std::uint8_t> fast_model_archive() { return {}; }
#endif

}  // namespace ombrix::dfn3
