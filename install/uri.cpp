#include "install/uri.h"

namespace vellumtide {

namespace {

bool IsAsciiLetter(char16_t c) noexcept {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool IsSchemeCharacter(char16_t c) noexcept {
    return IsAsciiLetter(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
}

}  // namespace

bool IsAbsoluteUri(std::u16string_view text) noexcept {
    // A relative reference can hold a colon only after a "/", "?" or "#", none of which is a scheme
    // character, so the scheme test below is enough to tell the two apart. A path with a drive letter
    // ("C:\x") does pass, as the scheme "C": it goes to the package manager, which judges it.
    if (text.empty() || !IsAsciiLetter(text.front())) return false;
    std::size_t colon = 1;
    while (colon < text.size() && IsSchemeCharacter(text[colon]))
        ++colon;
    return colon < text.size() && text[colon] == u':' && colon + 1 < text.size();
}

}  // namespace vellumtide
