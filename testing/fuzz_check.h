// Shared by the fuzz targets: a broken property aborts, so that libFuzzer keeps the input that
// broke it, and inputs that carry two texts are cut at their first NUL byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace zk::fuzz {

inline void check(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The text before the first NUL and the text behind it (empty when there is no NUL).
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input) {
    std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos)
        return {input, {}};
    return {input.substr(0, nul), input.substr(nul + 1)};
}

}  // namespace zk::fuzz
