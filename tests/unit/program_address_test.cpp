// The choice of the .appinstaller address from the command line.
#include "setup/program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumtide {
namespace {

TEST(ProgramAddress, DefaultIsHttpsWithTheAppInstallerPath) {
    const std::u16string_view address = Program::DefaultAddress;
    EXPECT_EQ(address.substr(0, 8), u"https://");
    constexpr std::u16string_view path = u"/windows/Vellumtide.appinstaller";
    // Asserted rather than expected: were the address no longer than the scheme plus the path, the
    // substr calls below would start past its end and throw, so the test stops here.
    ASSERT_GT(address.size(), 8 + path.size());
    EXPECT_EQ(address.substr(address.size() - path.size()), path);
    // No port, query or fragment, and the host is one name with no path of its own.
    const std::u16string_view host = address.substr(8, address.size() - 8 - path.size());
    // The host is turned into a narrow string one character at a time only to print it on failure,
    // which reads right for an ASCII host.
    EXPECT_EQ(host.find_first_of(u":/?#@"), std::u16string_view::npos)
        << std::string(host.begin(), host.end());
}

TEST(ProgramAddress, LastOptionWithAValueWins) {
    const std::u16string_view D = Program::DefaultAddress;
    struct Row {
        std::vector<std::u16string_view> args;
        std::u16string_view expected;
    };
    // The last "--appinstaller" that has a following argument wins, and a trailing one with no
    // value is ignored. The match is exact and case-sensitive, with no "=" form, and any value is
    // kept as is. The option takes the next argument even when that is the option again, so
    // {"--appinstaller", "--appinstaller", "A"} yields "--appinstaller" and "A" is left over.
    const Row rows[] = {
        {{}, D},
        {{u"--appinstaller", u"A"}, u"A"},
        {{u"--appinstaller", u"A", u"--appinstaller", u"B"}, u"B"},
        {{u"--appinstaller", u"A", u"--appinstaller"}, u"A"},
        {{u"--appinstaller"}, D},
        {{u"X", u"--appinstaller", u"A", u"Y"}, u"A"},
        {{u"--appinstaller", u"--appinstaller", u"A"}, u"--appinstaller"},
        {{u"--AppInstaller", u"A"}, D},
        {{u"--APPINSTALLER", u"A"}, D},
        {{u"--appinstaller=A"}, D},
        {{u"--appinstaller ", u"A"}, D},
        {{u"-appinstaller", u"A"}, D},
        {{u"--appinstaller", u""}, u""},
        {{u"--appinstaller", u"  spaced  "}, u"  spaced  "},
        {{u"--appinstaller", u"--other"}, u"--other"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Program::ChooseAddress(row.args), row.expected)
            << "row with " << row.args.size() << " args";
    }
}

}  // namespace
}  // namespace vellumtide
