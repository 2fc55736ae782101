// The platform declarations and helpers that every subsystem leans on.
#include "platform/com.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "platform/host/control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace vellumtide {
namespace {

// Layout of an Itanium ABI pointer to member function: the function word, then the adjustment
// applied to this.
struct MemberPointer {
    std::uintptr_t function;
    std::ptrdiff_t adjustment;
};

// The vtable slot that a call through a pointer to a virtual member lands in. In the Itanium C++ ABI that
// both g++ and clang (and mingw-w64) use, such a pointer holds 1 + the byte offset of the slot.
template <class Member>
std::size_t SlotOf(Member member) {
    // Copying the pointer into the struct is only meaningful when it is exactly these two words.
    static_assert(sizeof(Member) == sizeof(MemberPointer));
    MemberPointer raw;
    std::memcpy(&raw, &member, sizeof raw);
    EXPECT_EQ(raw.function % 2, 1u) << "not a virtual member";
    // For a virtual member, the word holds 1 + the slot's byte offset. Example: slot 3 on a 64-bit
    // target is stored as 1 + 3 × 8 = 25, and (25 − 1) / 8 gives back 3.
    return (raw.function - 1) / sizeof(void*);
}

// Each method must sit in the vtable slot the platform calls. Slots count from IUnknown's three,
// then IInspectable's three, so a misordered declaration would route calls to the wrong method.
TEST(Abi, DeploymentInterfacesUseThePlatformSlots) {
    using namespace abi;
    struct Row {
        const char* name;
        std::size_t actual;
        std::size_t expected;
    };
    const Row rows[] = {
        {"IUnknown::Release", SlotOf(&IUnknown::Release), 2},
        {"IInspectable::GetTrustLevel", SlotOf(&IInspectable::GetTrustLevel), 5},
        {"IAsyncInfo::get_ErrorCode", SlotOf(&IAsyncInfo::get_ErrorCode), 8},
        {"IAsyncInfo::Cancel", SlotOf(&IAsyncInfo::Cancel), 9},
        {"IActivationFactory::ActivateInstance", SlotOf(&IActivationFactory::ActivateInstance), 6},
        {"IPackageManager6::AddPackageByAppInstallerFileAsync",
         SlotOf(&IPackageManager6::AddPackageByAppInstallerFileAsync), 7},
        {"IPackageManager6::RequestAddPackageAsync", SlotOf(&IPackageManager6::RequestAddPackageAsync), 11},
        {"IDeploymentOperation::put_Progress", SlotOf(&IDeploymentOperation::put_Progress), 6},
        {"IDeploymentOperation::put_Completed", SlotOf(&IDeploymentOperation::put_Completed), 8},
        {"IDeploymentOperation::GetResults", SlotOf(&IDeploymentOperation::GetResults), 10},
        {"IDeploymentProgressHandler::Invoke", SlotOf(&IDeploymentProgressHandler::Invoke), 3},
        {"IDeploymentCompletedHandler::Invoke", SlotOf(&IDeploymentCompletedHandler::Invoke), 3},
        {"IDeploymentResult::get_ErrorText", SlotOf(&IDeploymentResult::get_ErrorText), 6},
        {"IDeploymentResult::get_ExtendedErrorCode", SlotOf(&IDeploymentResult::get_ExtendedErrorCode), 8},
        {"IUriRuntimeClassFactory::CreateUri", SlotOf(&IUriRuntimeClassFactory::CreateUri), 6},
        {"IUriRuntimeClass::CombineUri", SlotOf(&IUriRuntimeClass::CombineUri), 22},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.actual, row.expected) << row.name;
}

// FormatCode prints the code's 32 bits as unsigned hex, so negative codes show their high bit: −1
// becomes 0xFFFFFFFF and −2147024809 becomes 0x80070057.
TEST(FormatCode, EightUpperCaseDigitsOfTheThirtyTwoBits) {
    struct Row {
        HRESULT code;
        std::u16string expected;
    };
    const Row rows[] = {
        {0, u"0x00000000"},           {5, u"0x00000005"},
        {-2147024809, u"0x80070057"}, {static_cast<HRESULT>(0x800704C7), u"0x800704C7"},
        {-1, u"0xFFFFFFFF"},          {0x7FFFFFFF, u"0x7FFFFFFF"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FormatCode(row.code), row.expected) << row.code;
}

// A code with registered text keeps that text exactly, CR LF included. A code with none gets empty
// text. Either way the buffer the platform allocated for the text is freed.
TEST(SetupError, FromPlatformTakesThePlatformsTextAndReleasesItsBuffer) {
    host::Reset();
    host::SetMessageText(E_INVALIDARG, u"The parameter is incorrect.\r\n");
    const SetupError known = SetupError::FromPlatform(E_INVALIDARG);
    EXPECT_EQ(known.Code(), E_INVALIDARG);
    EXPECT_EQ(known.Text(), u"The parameter is incorrect.\r\n");
    const SetupError unknown = SetupError::FromPlatform(E_NOTIMPL);
    EXPECT_EQ(unknown.Code(), E_NOTIMPL);
    EXPECT_EQ(unknown.Text(), u"");
    EXPECT_EQ(host::LiveLocalBlocks(), 0u);
}

// CodeOfCaughtError maps a SetupError to its own code, std::bad_alloc to E_OUTOFMEMORY and
// anything else to E_UNEXPECTED.
TEST(SetupError, CaughtErrorsBecomeCodes) {
    auto codeOf = [](auto raise) {
        try {
            raise();
        } catch (...) {
            return CodeOfCaughtError();
        }
        // Reached only when raise did not throw.
        return S_OK;
    };
    EXPECT_EQ(codeOf([] { throw SetupError(E_NOTIMPL, u"x"); }), E_NOTIMPL);
    EXPECT_EQ(codeOf([] { throw std::bad_alloc(); }), E_OUTOFMEMORY);
    EXPECT_EQ(codeOf([] { throw 42; }), E_UNEXPECTED);
}

// An empty text creates no HSTRING at all: Get() is null while View() still gives empty text, and
// no string outlives the block.
TEST(Hstring, RoundTripsTextAndReleasesIt) {
    host::Reset();
    {
        Hstring text = Hstring::Make(u"https://example.test/a b");
        EXPECT_EQ(text.View(), u"https://example.test/a b");
        Hstring empty = Hstring::Make(u"");
        EXPECT_EQ(empty.Get(), nullptr);
        EXPECT_EQ(empty.View(), u"");
    }
    EXPECT_EQ(host::LiveHstrings(), 0u);
}

}  // namespace
}  // namespace vellumtide
