// Near-valid inputs for the readers of structured files: the fuzz input
// builds a valid file, and its tail is a list of byte edits applied to it,
// so the fuzzer reaches the checks deep inside the structure that random
// bytes never pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fuzzedit {

/// The input split at the first 0xFF byte (or at the end): the part that
/// builds the file, and the edits.
struct Split {
    std::span<const std::uint8_t> build;
    std::span<const std::uint8_t> edits;
};

inline Split split(std::span<const std::uint8_t> in) {
    for (std::size_t i = 0; i < in.size(); ++i)
        if (in[i] == 0xFF) return {in.first(i), in.subspan(i + 1)};
    return {in, {}};
}

/// Applies the edits, four bytes each: an operation (replace, insert,
/// erase, by the remainder of 3), a position of two bytes (little-endian,
/// taken modulo the text's length) and a byte.
inline void apply(std::string& text, std::span<const std::uint8_t> edits) {
    for (std::size_t i = 0; i + 4 <= edits.size(); i += 4) {
        const std::size_t at = edits[i + 1] | (edits[i + 2] << 8);
        const char value = static_cast<char>(edits[i + 3]);
        switch (edits[i] % 3) {
            case 0:
                if (!text.empty()) text[at % text.size()] = value;
                break;
            case 1:
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(at % (text.size() + 1)),
                            value);
                break;
            default:
                if (!text.empty())
                    text.erase(text.begin() + static_cast<std::ptrdiff_t>(at % text.size()));
                break;
        }
    }
}

/// The input as text.
inline std::string text(std::span<const std::uint8_t> in) {
    return std::string(reinterpret_cast<const char*>(in.data()), in.size());
}

}  // namespace fuzzedit
