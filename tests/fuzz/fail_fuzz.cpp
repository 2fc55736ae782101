// The failure message from any text and any result code: present only when it has something to say, never
// with white space at its ends, and naming the code exactly once when the text did not already.
#include "install/install.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

using vellumtide::fuzz::Show;

// Listed unit by unit rather than as ranges, so that a slip in one list does not repeat in the other.
constexpr char16_t kWhiteSpace[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool IsWhite(char16_t c) {
    for (char16_t w : kWhiteSpace) {
        if (c == w) return true;
    }
    return false;
}

std::u16string_view Trimmed(std::u16string_view text) {
    std::size_t first = 0;
    std::size_t end = text.size();
    while (first < end && IsWhite(text[first]))
        ++first;
    while (end > first && IsWhite(text[end - 1]))
        --end;
    return text.substr(first, end - first);
}

std::u16string FormOf(std::int32_t code) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
    return std::u16string(digits, digits + 10);
}

char16_t Upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

// Occurrences of the form in any mix of letter case. They cannot overlap: "x" is no hexadecimal digit.
std::size_t Occurrences(std::u16string_view text, std::u16string_view form) {
    std::size_t count = 0;
    for (std::size_t at = 0; at + form.size() <= text.size(); ++at) {
        std::size_t i = 0;
        while (i < form.size() && Upper(text[at + i]) == Upper(form[i]))
            ++i;
        if (i == form.size()) ++count;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first four bytes are the code, low byte first; the rest is the text.
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4 && i < size; ++i)
        bits |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    const auto code = static_cast<std::int32_t>(bits);
    const std::size_t skip = size < 4 ? size : 4;
    const vellumtide::fuzz::TightText text(vellumtide::fuzz::Units(data + skip, size - skip));

    const auto install = vellumtide::Install::Create(u"https://example.invalid/a.appinstaller");
    install->Fail(text.View(), code);

    FUZZ_CHECK(install->State.load(std::memory_order_acquire) == vellumtide::InstallState::Failed,
               "Fail ends the installation Failed");
    const std::u16string_view trimmed = Trimmed(text.View());
    const std::u16string form = FormOf(code);
    const std::optional<std::u16string>& message = install->Message;

    std::u16string expected(trimmed);
    const bool append = code != 0 && Occurrences(trimmed, form) == 0;
    if (append) expected.append(trimmed.empty() ? u"" : u"\n\n").append(u"Error ").append(form);

    if (message) {
        FUZZ_CHECK(!message->empty(), "a message is never empty");
        FUZZ_CHECK(!IsWhite(message->front()) && !IsWhite(message->back()), "no white space at its ends");
        if (code != 0) FUZZ_CHECK(Occurrences(*message, form) > 0, "the message names a code that is not 0");
        if (append) {
            FUZZ_CHECK(Occurrences(*message, form) == Occurrences(trimmed, form) + 1,
                       "an appended code adds exactly one occurrence");
        }
    }
    const bool same = message ? *message == expected : expected.empty();
    if (!same) {
        std::fprintf(stderr, "text: %s\ncode: %s\nexpected: %s\nmessage: %s\n", Show(text.View()).c_str(),
                     Show(form).c_str(), expected.empty() ? "(absent)" : Show(expected).c_str(),
                     message ? Show(*message).c_str() : "(absent)");
        FUZZ_CHECK(false, "the trimmed text, with the code appended only when it does not name it");
    }
    return 0;
}
