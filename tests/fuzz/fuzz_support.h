// What every fuzz target shares: how raw bytes become UTF-16 text, and how a broken rule stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace vellumtide::fuzz {

// Every pair of bytes is one 16-bit unit, low byte first, so that any unit can appear: unpaired surrogates,
// U+0000, U+FFFF. An odd last byte is dropped.
inline std::u16string Units(const std::uint8_t* data, std::size_t size) {
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return text;
}

// A copy of the text in a block of exactly its length, with no terminator after it: a std::u16string would
// hide a read one unit past the end in its terminator or its inline buffer, where AddressSanitizer sees none.
class TightText {
public:
    explicit TightText(std::u16string_view text) : size_(text.size()), units_(new char16_t[text.size()]) {
        text.copy(units_.get(), size_);
    }
    std::u16string_view View() const { return {units_.get(), size_}; }

private:
    std::size_t size_;
    std::unique_ptr<char16_t[]> units_;
};

// Printable in a report: ASCII as it is, every other unit as \uXXXX; long texts are cut.
inline std::string Show(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < 200; ++i) {
        const char16_t c = text[i];
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    if (text.size() > 200) out += "... (" + std::to_string(text.size()) + " units)";
    return out;
}

// abort() rather than an exception or a return: libFuzzer then keeps the input as a crash artifact, and the
// broken rule is named beside it.
[[noreturn]] inline void Broken(const char* file, int line, const char* rule) {
    std::fprintf(stderr, "%s:%d: broken: %s\n", file, line, rule);
    std::abort();
}

}  // namespace vellumtide::fuzz

// Not assert(): it must hold in every build type, NDEBUG included.
#define FUZZ_CHECK(condition, rule)                                             \
    do {                                                                        \
        if (!(condition)) ::vellumtide::fuzz::Broken(__FILE__, __LINE__, rule); \
    } while (false)
