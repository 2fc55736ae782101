// Interface identifiers as compile-time values: read from their registry form, or derived the way the Windows
// Runtime derives the identifier of a parameterized interface instance (a name-based UUID, version 5, over
// its type signature), so that a wrong signature fails the build instead of a QueryInterface on a user's
// machine.
#pragma once

#include "platform/platform.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace vellumtide {

namespace detail {

constexpr std::uint8_t HexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw "not a hexadecimal digit";  // only ever evaluated at compile time: a build error
}

// The 16 bytes of a GUID in network order, from "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
constexpr std::array<std::uint8_t, 16> GuidBytes(std::string_view text) {
    if (text.size() != 36) throw "a GUID has 36 characters";
    std::array<std::uint8_t, 16> bytes{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (text[at] == '-') ++at;
        bytes[i] = static_cast<std::uint8_t>(HexDigit(text[at]) << 4 | HexDigit(text[at + 1]));
        at += 2;
    }
    return bytes;
}

constexpr GUID GuidFromBytes(const std::array<std::uint8_t, 16>& b) {
    GUID g{};
    g.Data1 = static_cast<decltype(g.Data1)>(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                                             std::uint32_t{b[2]} << 8 | b[3]);
    g.Data2 = static_cast<decltype(g.Data2)>(b[4] << 8 | b[5]);
    g.Data3 = static_cast<decltype(g.Data3)>(b[6] << 8 | b[7]);
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = b[8 + i];
    return g;
}

constexpr std::uint32_t Rotl(std::uint32_t v, int n) {
    return v << n | v >> (32 - n);
}

// SHA-1 of prefix followed by text; enough of it to name interfaces at compile time, not a general hash.
constexpr std::array<std::uint8_t, 20> Sha1(const std::array<std::uint8_t, 16>& prefix,
                                            std::string_view text) {
    const std::uint64_t length = 16 + text.size();
    const std::uint64_t padded = (length + 8) / 64 * 64 + 64;
    auto byteAt = [&](std::uint64_t i) -> std::uint8_t {
        if (i < 16) return prefix[i];
        if (i < length) return static_cast<std::uint8_t>(text[i - 16]);
        if (i == length) return 0x80;
        if (i >= padded - 8) return static_cast<std::uint8_t>((length * 8) >> (8 * (padded - 1 - i)));
        return 0;
    };
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    for (std::uint64_t block = 0; block < padded; block += 64) {
        std::uint32_t w[80]{};
        for (int i = 0; i < 16; ++i) {
            for (int k = 0; k < 4; ++k)
                w[i] = w[i] << 8 | byteAt(block + 4 * i + k);
        }
        for (int i = 16; i < 80; ++i)
            w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f = 0, k = 0;
            if (i < 20) {
                f = (b & c) | (~b & d), k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d, k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d, k = 0xCA62C1D6;
            }
            const std::uint32_t t = Rotl(a, 5) + f + e + k + w[i];
            e = d, d = c, c = Rotl(b, 30), b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    std::array<std::uint8_t, 20> digest{};
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

}  // namespace detail

constexpr GUID Guid(std::string_view text) {
    return detail::GuidFromBytes(detail::GuidBytes(text));
}

// The identifier of a parameterized interface instance from its full type signature, e.g.
// "pinterface({b5d036d7-...};rc(...);struct(...))".
constexpr GUID ParameterizedIid(std::string_view signature) {
    const auto hash = detail::Sha1(detail::GuidBytes("11f47ad5-7b73-42c0-abae-878b1e16adee"), signature);
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 16; ++i)
        bytes[i] = hash[i];
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);  // version 5: name-based, SHA-1
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return detail::GuidFromBytes(bytes);
}

constexpr bool SameGuid(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}

// Known answers of the derivation, from the platform's own headers.
static_assert(SameGuid(ParameterizedIid("pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};b1)"),
                       Guid("cdb5efb3-5788-509d-9be1-71ccb8a3362a")),
              "IAsyncOperation<boolean>");
static_assert(SameGuid(ParameterizedIid("pinterface({faa585ea-6214-4217-afda-7f46de5869b3};string)"),
                       Guid("e2fcc7c1-3bfc-5a0b-b2b0-72e769d1cb7e")),
              "IIterable<HSTRING>");

}  // namespace vellumtide
