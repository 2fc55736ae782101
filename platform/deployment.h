// The Windows Runtime package deployment interfaces at the ABI level, declared by us for both builds: the
// mingw-w64 headers have none of them, and the host stand-in needs the same shapes. Slots are in the
// platform's order; every method returns an HRESULT. Declared outside any anonymous namespace on purpose: an
// interface of internal linkage that no class in a file implements lets g++ -O2 compile calls through it as
// jumps to nowhere.
#pragma once

#include "platform/guid.h"
#include "platform/platform.h"

#include <cstdint>

namespace vellumtide::abi {

// Declared but never defined, so only the explicit specialisations below give an identifier;
// QueryInterface in the handlers and QueryAs compare against these values.
template <class Interface>
struct Iid;  // Iid<I>::value is the identifier of interface I; a missing specialisation is a build error.

// A constexpr variable, so every identifier is fixed at compile time and costs nothing when a
// query runs.
template <class Interface>
inline constexpr GUID IidOf = Iid<Interface>::value;

// Each use adds one specialisation of Iid whose value is built from the text during compilation;
// the macro is undefined at the end of the file so that it does not reach files that include this
// one.
#define VELLUMTIDE_IID(Interface, text)           \
    template <>                                   \
    struct Iid<Interface> {                       \
        static constexpr GUID value = Guid(text); \
    }

// These interfaces already come from the platform headers, hence the global qualifier; only their
// identifiers are supplied here.
VELLUMTIDE_IID(::IUnknown, "00000000-0000-0000-c000-000000000046");
VELLUMTIDE_IID(::IInspectable, "af86e2e0-b12d-4c6a-9c5a-d7aa65101e90");
VELLUMTIDE_IID(::IAgileObject, "94ea2b94-e9cc-49e0-c0ff-ee64ca8f5b90");
VELLUMTIDE_IID(::IAsyncInfo, "00000036-0000-0000-c000-000000000046");
VELLUMTIDE_IID(::IActivationFactory, "00000035-0000-0000-c000-000000000046");

// Turned into HSTRINGs by Hstring::Make in Install::Deploy, for RoActivateInstance and
// RoGetActivationFactory respectively.
inline constexpr char16_t kPackageManagerClass[] = u"Windows.Management.Deployment.PackageManager";
inline constexpr char16_t kUriClass[] = u"Windows.Foundation.Uri";

// Windows.Management.Deployment.DeploymentProgress: 8 bytes, passed by value in one register on x64.
struct DeploymentProgress {
    std::int32_t state;  // DeploymentProgressState: Queued 0, Processing 1
    // Install::OnDeploymentProgress caps this at 100 before storing it as a signed Percent.
    std::uint32_t percentage;
};
// The two asserts pin the layout that the by-value parameter of IDeploymentProgressHandler::Invoke
// relies on, so the handler reads both fields from the places where the platform put them.
static_assert(sizeof(DeploymentProgress) == 8 && alignof(DeploymentProgress) == 4);
static_assert(offsetof(DeploymentProgress, percentage) == 4);

// Windows.Management.Deployment.AddPackageByAppInstallerOptions, a flags enum: 32-bit unsigned.
using AddPackageByAppInstallerOptions = std::uint32_t;
// Install::Deploy passes this together with a null target volume.
inline constexpr AddPackageByAppInstallerOptions kAddPackageByAppInstallerOptionsNone = 0;

// Only pointers to these four types appear, so incomplete declarations are enough and no vtable
// has to be written for them.
struct IPackageVolume;      // only passed through, always null
struct IIterableOfUri;      // IIterable<Uri>, never passed
struct IIterableOfHstring;  // IIterable<HSTRING>, never passed
struct IWwwFormUrlDecoder;  // IWwwFormUrlDecoderRuntimeClass, never asked for

// Windows.Foundation.Uri's default interface.
struct IUriRuntimeClass : ::IInspectable {
    // The declaration order of these methods fixes each slot's offset after IInspectable's, so
    // removing or reordering one would route every later call, including CombineUri, to the wrong
    // method.
    virtual HRESULT STDMETHODCALLTYPE get_AbsoluteUri(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DisplayUri(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Domain(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Extension(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Fragment(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Host(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Password(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Path(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Query(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_QueryParsed(IWwwFormUrlDecoder** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RawUri(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SchemeName(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_UserName(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Port(INT32* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Suspicious(boolean* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Equals(IUriRuntimeClass* other, boolean* equal) = 0;
    virtual HRESULT STDMETHODCALLTYPE CombineUri(HSTRING relativeUri, IUriRuntimeClass** combined) = 0;
};
VELLUMTIDE_IID(IUriRuntimeClass, "9e365e57-48b2-4160-956f-c7385120bbfc");

struct IUriRuntimeClassFactory : ::IInspectable {
    // The only method that Install::Deploy calls: the address reaches it unchanged, after just the
    // shape test of IsAbsoluteUri.
    virtual HRESULT STDMETHODCALLTYPE CreateUri(HSTRING uri, IUriRuntimeClass** instance) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateWithRelativeUri(HSTRING baseUri, HSTRING relativeUri,
                                                            IUriRuntimeClass** instance) = 0;
};
VELLUMTIDE_IID(IUriRuntimeClassFactory, "44a9796f-723e-4fdf-a218-033e75b0c084");

// Windows.Management.Deployment.DeploymentResult's default interface.
struct IDeploymentResult : ::IInspectable {
    // ReadResult calls get_ErrorText before get_ExtendedErrorCode, and stops at the first one that
    // fails.
    virtual HRESULT STDMETHODCALLTYPE get_ErrorText(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ActivityId(GUID* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ExtendedErrorCode(HRESULT* value) = 0;
};
VELLUMTIDE_IID(IDeploymentResult, "2563b9ae-b77d-4c1f-8a7b-20e6ad515ef3");

// Declared ahead because both handler interfaces take this type before its vtable is written out
// below.
struct IDeploymentOperation;

// AsyncOperationProgressHandler<DeploymentResult, DeploymentProgress>: a delegate, so IUnknown-based.
struct IDeploymentProgressHandler : ::IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(IDeploymentOperation* operation,
                                             DeploymentProgress progress) = 0;
};

// AsyncOperationWithProgressCompletedHandler<DeploymentResult, DeploymentProgress>.
struct IDeploymentCompletedHandler : ::IUnknown {
    // Install::Finish maps Completed and Canceled directly; Error becomes Cancelled only when
    // CancelRequested is set.
    virtual HRESULT STDMETHODCALLTYPE Invoke(IDeploymentOperation* operation, AsyncStatus status) = 0;
};

// IAsyncOperationWithProgress<DeploymentResult, DeploymentProgress>; the same object answers IAsyncInfo.
struct IDeploymentOperation : ::IInspectable {
    // Install::Deploy calls put_Progress before put_Completed. Cancellation goes through
    // IAsyncInfo, which is reached by QueryInterface on the same object rather than through these
    // slots.
    virtual HRESULT STDMETHODCALLTYPE put_Progress(IDeploymentProgressHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Progress(IDeploymentProgressHandler** handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Completed(IDeploymentCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Completed(IDeploymentCompletedHandler** handler) = 0;
    // ReadResult treats a failed call or a null result alike: nothing is read.
    virtual HRESULT STDMETHODCALLTYPE GetResults(IDeploymentResult** result) = 0;
};

struct IPackageManager6 : ::IInspectable {
    virtual HRESULT STDMETHODCALLTYPE ProvisionPackageForAllUsersAsync(HSTRING packageFamilyName,
                                                                       IDeploymentOperation** operation) = 0;
    // This is the second slot, after ProvisionPackageForAllUsersAsync; the entries that follow
    // keep the later offsets correct even though Deploy calls only this one.
    virtual HRESULT STDMETHODCALLTYPE AddPackageByAppInstallerFileAsync(
        IUriRuntimeClass* appInstallerFileUri, AddPackageByAppInstallerOptions options,
        IPackageVolume* targetVolume, IDeploymentOperation** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE RequestAddPackageByAppInstallerFileAsync(
        IUriRuntimeClass* appInstallerFileUri, AddPackageByAppInstallerOptions options,
        IPackageVolume* targetVolume, IDeploymentOperation** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddPackageToVolumeAndRelatedSetAsync(
        IUriRuntimeClass* packageUri, IIterableOfUri* dependencyPackageUris, std::uint32_t options,
        IPackageVolume* targetVolume, IIterableOfHstring* optionalPackageFamilyNames,
        IIterableOfUri* packageUrisToInstall, IIterableOfUri* relatedPackageUris,
        IDeploymentOperation** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE StagePackageToVolumeAndRelatedSetAsync(
        IUriRuntimeClass* packageUri, IIterableOfUri* dependencyPackageUris, std::uint32_t options,
        IPackageVolume* targetVolume, IIterableOfHstring* optionalPackageFamilyNames,
        IIterableOfUri* packageUrisToInstall, IIterableOfUri* relatedPackageUris,
        IDeploymentOperation** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE RequestAddPackageAsync(
        IUriRuntimeClass* packageUri, IIterableOfUri* dependencyPackageUris, std::uint32_t deploymentOptions,
        IPackageVolume* targetVolume, IIterableOfHstring* optionalPackageFamilyNames,
        IIterableOfUri* relatedPackageUris, IDeploymentOperation** operation) = 0;
};
VELLUMTIDE_IID(IPackageManager6, "0847e909-53cd-4e4f-832e-57d180f6e447");

// The three parameterized instances, derived from their signatures and checked against the identifiers that
// the platform's SDK declares for them.
inline constexpr char kDeploymentResultSignature[] =
    "rc(Windows.Management.Deployment.DeploymentResult;{2563b9ae-b77d-4c1f-8a7b-20e6ad515ef3})";
inline constexpr char kDeploymentProgressSignature[] =
    "struct(Windows.Management.Deployment.DeploymentProgress;"
    "enum(Windows.Management.Deployment.DeploymentProgressState;i4);u4)";

// Assembles, in a constant expression, the signature text of the instance formed from the generic
// interface's identifier with DeploymentResult and DeploymentProgress, and returns what
// ParameterizedIid makes of it.
constexpr GUID DeploymentInstanceIid(std::string_view genericIid) {
    // The longest signature built here is 263 characters (12 + 36 + 2 + 89 + 1 + 122 + 1), well
    // inside the buffer; a write past its end would not be a constant expression, so an overflow
    // fails the build.
    char signature[512]{};
    std::size_t n = 0;
    for (std::string_view part : {std::string_view("pinterface({"), genericIid, std::string_view("};"),
                                  std::string_view(kDeploymentResultSignature), std::string_view(";"),
                                  std::string_view(kDeploymentProgressSignature), std::string_view(")")}) {
        for (char c : part)
            signature[n++] = c;
    }
    // Only the n characters written are passed on; the zeroed rest of the buffer is left out.
    return ParameterizedIid(std::string_view(signature, n));
}

template <>
struct Iid<IDeploymentOperation> {
    static constexpr GUID value = DeploymentInstanceIid("b5d036d7-e297-498f-ba60-0289e76e23dd");
    // The derived identifier must equal this fixed one, so a mistake in either signature string or
    // in the assembly stops the build instead of making QueryInterface miss at run time.
    static_assert(SameGuid(value, Guid("5a97aab7-b6ea-55ac-a5dc-d5b164d94e94")));
};
template <>
struct Iid<IDeploymentProgressHandler> {
    // The handlers answer QueryInterface for this value, so the platform's query for the progress
    // delegate has to match it exactly.
    static constexpr GUID value = DeploymentInstanceIid("55690902-0aab-421a-8778-f8ce5026d758");
    static_assert(SameGuid(value, Guid("f1b926d1-1796-597a-9bea-6c6449d03eef")));
};
template <>
struct Iid<IDeploymentCompletedHandler> {
    // The completion handler answers QueryInterface for this value; the assert below checks it
    // just as for the other two instances.
    static constexpr GUID value = DeploymentInstanceIid("e85df41d-6aa7-46e3-a8e2-f009d840c627");
    static_assert(SameGuid(value, Guid("6e1c7129-61e0-5d88-9fd4-f3ce65a05719")));
};

#undef VELLUMTIDE_IID

}  // namespace vellumtide::abi
