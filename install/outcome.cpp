// How a deployment's end becomes the record's final state, and a failure the user's message.
#include "install/install.h"

#include "platform/com.h"
#include "platform/error.h"

#include <algorithm>
#include <optional>

namespace vellumtide {

namespace {

// The characters with the Unicode White_Space property, taken as 16-bit units.
bool IsWhiteSpace(char16_t c) noexcept {
    return (c >= 0x0009 && c <= 0x000D) || c == 0x0020 || c == 0x0085 || c == 0x00A0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::u16string_view Trim(std::u16string_view text) noexcept {
    while (!text.empty() && IsWhiteSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsWhiteSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Folding only ASCII letters is exact here, and free of the user's locale: the code's form is ASCII, and no
// other 16-bit unit folds to "x" or to one of the letters "a" to "f".
char16_t FoldAscii(char16_t c) noexcept {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool ContainsIgnoringCase(std::u16string_view text, std::u16string_view part) noexcept {
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [](char16_t a, char16_t b) { return FoldAscii(a) == FoldAscii(b); }) != text.end();
}

// The operation's error, or nothing when it reports none or the asking fails.
std::optional<HRESULT> ErrorOf(abi::IDeploymentOperation* operation) noexcept {
    if (!operation) return std::nullopt;
    ComPtr<IAsyncInfo> info;
    if (FAILED(QueryAs(operation, info))) {
        return std::nullopt;
    }
    HRESULT code = S_OK;
    if (FAILED(info->get_ErrorCode(&code)) || !FAILED(code)) return std::nullopt;
    return code;
}

// The result's text, then its extended code. The first request that fails ends the reading, and what was
// taken before it stays.
void ReadResult(abi::IDeploymentOperation* operation, std::optional<std::u16string>& text,
                HRESULT& code) noexcept {
    try {
        ComPtr<abi::IDeploymentResult> result;
        if (!operation || FAILED(operation->GetResults(result.Put())) || !result) return;
        Hstring errorText;
        if (FAILED(result->get_ErrorText(errorText.Put()))) return;
        text.emplace(errorText.View());
        HRESULT extended = S_OK;
        if (FAILED(result->get_ExtendedErrorCode(&extended))) return;
        if (FAILED(extended)) code = extended;
    } catch (...) {
        // Only the copy of the text can fail, for lack of memory: the reading ends there like a failed
        // request.
    }
}

}  // namespace

void Install::OnDeploymentProgress(abi::DeploymentProgress progress) noexcept {
    const std::uint32_t percent = std::min<std::uint32_t>(progress.percentage, 100);
    // Relaxed: the progress page only shows the value, and nothing else is published with it.
    Percent.store(static_cast<std::int32_t>(percent), std::memory_order_relaxed);
}

void Install::Finish(abi::IDeploymentOperation* operation, AsyncStatus status) noexcept {
    // The stores of State below are releases for uniformity with Fail: every reader loads State with
    // acquire, and then may read Message.
    switch (status) {
        case ::Completed:
            State.store(InstallState::Installed, std::memory_order_release);
            return;
        case ::Canceled:
            State.store(InstallState::Cancelled, std::memory_order_release);
            return;
        case ::Error:
            // Relaxed: the flag carries no data. Cancel sets it before it asks the operation to cancel, and
            // the platform's hand-off from that request to this completion orders the two, so a completion
            // that the cancel brought about sees the flag.
            if (CancelRequested.load(std::memory_order_relaxed)) {
                State.store(InstallState::Cancelled, std::memory_order_release);
                return;
            }
            break;
        default:
            break;
    }

    HRESULT code = S_OK;
    std::optional<std::u16string> text;
    if (const auto error = ErrorOf(operation)) code = *error;
    ReadResult(operation, text, code);
    if (!text || Trim(*text).empty()) {
        // The operation is asked again on purpose: the description belongs to its error, even when the code
        // shown is the result's extended one.
        const auto error = ErrorOf(operation);
        try {
            text = error ? DescribeCode(*error) : std::u16string();
        } catch (...) {
            text.reset();  // no memory for the description: Fail gets no text
        }
    }
    Fail(text ? std::u16string_view(*text) : std::u16string_view(), code);
}

void Install::Fail(std::u16string_view text, HRESULT code) noexcept {
    try {
        const std::u16string_view trimmed = Trim(text);
        std::u16string message(trimmed);
        if (code != S_OK) {
            const std::u16string form = FormatCode(code);
            if (!ContainsIgnoringCase(trimmed, form)) {
                if (!message.empty()) message += u"\n\n";
                message += u"Error ";
                message += form;
            }
        }
        if (!message.empty()) Message = std::move(message);
    } catch (...) {
        // No memory for the message: the installation still ends, Failed without one, and the driver then
        // shows its own text. Nothing goes back to the package manager.
    }
    // Release: publishes Message; pairs with the acquire load of State by the driver before it reads Message.
    State.store(InstallState::Failed, std::memory_order_release);
}

}  // namespace vellumtide
