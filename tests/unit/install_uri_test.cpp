// The address test that lets an installation go on to the package manager.
#include "install/uri.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumtide {
namespace {

TEST(IsAbsoluteUri, TakesASchemeAColonAndARest) {
    struct Row {
        std::u16string text;
        bool absolute;
    };
    const Row rows[] = {
        {u"https://download.quorvane.com/windows/Vellumtide.appinstaller", true},
        {u"HTTPS://DOWNLOAD.QUORVANE.COM/x", true},
        {u"http://localhost:8080/a b?c#d", true},  // finer judgement is the platform Uri's
        {u"ms-appinstaller:?source=https://x/y", true},
        {u"file:///C:/x.appinstaller", true},
        {u"a+b-c.9:x", true},
        {u"urn:isbn:0451450523", true},
        {u"C:\\Downloads\\Vellumtide.appinstaller", true},  // the drive letter reads as a scheme
        {u"", false},
        {u":", false},
        {u":x", false},
        {u"https:", false},  // nothing after the colon
        {u"https", false},
        {u"9http://x", false},
        {u"+x:y", false},
        {u"Vellumtide.appinstaller", false},
        {u"downloads/Vellumtide.appinstaller", false},
        {u"/windows/Vellumtide.appinstaller", false},
        {u"./a:b", false},
        {u"?q=a:b", false},
        {u"#a:b", false},
        {u"//host/a:b", false},
        {u"\\\\server\\share\\Vellumtide.appinstaller", false},
        {u" https://x", false},
        {u"ht tp://x", false},
        {u"h_t://x", false},
        {u"\u00E9t\u00E9:x", false},  // letters of the scheme are ASCII letters
        {std::u16string(u"https\0://x", 10), false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(IsAbsoluteUri(row.text), row.absolute) << std::string(row.text.begin(), row.text.end());
}

}  // namespace
}  // namespace vellumtide
