// The choice of the address from any argument list: the result is the built-in address or one of the
// arguments themselves (the same storage, unchanged), and it is the one that a plain reading of the command
// line gives.
#include "setup/program.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vellumtide::Program;

// Read left to right with one flag: after the option, the next argument is its value, whatever it says.
std::optional<std::size_t> ChosenIndex(const std::vector<std::u16string_view>& args) {
    std::optional<std::size_t> chosen;
    bool valueNext = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (valueNext) {
            chosen = i;
            valueNext = false;
        } else {
            valueNext = args[i] == u"--appinstaller";
        }
    }
    return chosen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first unit separates the arguments in the rest, so that every list of texts can be written down:
    // empty ones, and ones with U+0000 in them. No unit at all: no argument.
    const std::u16string units = vellumtide::fuzz::Units(data, size);
    std::vector<std::u16string> texts;
    if (!units.empty()) {
        const char16_t separator = units[0];
        texts.emplace_back();
        for (std::size_t i = 1; i < units.size(); ++i) {
            if (units[i] == separator) {
                texts.emplace_back();
            } else {
                texts.back() += units[i];
            }
        }
    }
    // Each argument in a block of its own length: a comparison that reads past an argument shows up.
    std::vector<vellumtide::fuzz::TightText> blocks;
    blocks.reserve(texts.size());
    std::vector<std::u16string_view> args;
    for (const std::u16string& text : texts) {
        blocks.emplace_back(text);
        args.push_back(blocks.back().View());
    }

    const std::u16string_view chosen = Program::ChooseAddress(args);
    const std::optional<std::size_t> expected = ChosenIndex(args);
    // An argument must come back as itself, not as an equal text elsewhere. The built-in address can only be
    // compared by its text: each translation unit may hold its own copy of the literal.
    const bool right =
        expected ? chosen.data() == args[*expected].data() && chosen.size() == args[*expected].size()
                 : chosen == Program::DefaultAddress;
    if (!right) {
        if (expected) {
            std::fprintf(stderr, "%zu arguments; expected argument %zu\n", args.size(), *expected);
        } else {
            std::fprintf(stderr, "%zu arguments; expected the built-in address\n", args.size());
        }
        for (std::size_t i = 0; i < args.size(); ++i)
            std::fprintf(stderr, "  [%zu] %s\n", i, vellumtide::fuzz::Show(args[i]).c_str());
        std::fprintf(stderr, "chosen: %s\n", vellumtide::fuzz::Show(chosen).c_str());
        FUZZ_CHECK(false, "the address that the last option with a value names, as given");
    }
    return 0;
}
