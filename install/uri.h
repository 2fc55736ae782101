// The address test that decides whether an installation goes on to the package manager.
#pragma once

#include <string_view>

namespace vellumtide {

// True when the text has the shape of an absolute URI: a scheme (a letter, then letters, digits, "+", "-" or
// "."), a colon, and something after it. Everything finer (which characters, the host's syntax) is left to
// the platform's Uri, which receives the text unchanged.
bool IsAbsoluteUri(std::u16string_view text) noexcept;

}  // namespace vellumtide
