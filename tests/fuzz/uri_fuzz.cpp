// The address test on any text: it must never read outside the text, and its verdict must follow the
// absolute-URI shape that its header promises.
#include "install/uri.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

bool IsLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Written from the other end on purpose: find the first colon, then judge everything in front of it.
bool LooksAbsolute(std::u16string_view text) {
    const std::size_t colon = text.find(u':');
    if (colon == std::u16string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    if (!IsLetter(text[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char16_t c = text[i];
        const bool scheme = IsLetter(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
        if (!scheme) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vellumtide::fuzz::TightText text(vellumtide::fuzz::Units(data, size));
    const std::u16string_view view = text.View();
    const bool verdict = vellumtide::IsAbsoluteUri(view);
    if (verdict != LooksAbsolute(view)) {
        std::fprintf(stderr, "text: %s\nIsAbsoluteUri said %d\n", vellumtide::fuzz::Show(view).c_str(),
                     verdict ? 1 : 0);
        FUZZ_CHECK(false, "the verdict is that of the absolute-URI shape");
    }
    // Relative references never pass, whatever follows.
    if (!view.empty() && (view[0] == u'/' || view[0] == u'?' || view[0] == u'#' || view[0] == u'.'))
        FUZZ_CHECK(!verdict, "a relative reference is refused");
    return 0;
}
