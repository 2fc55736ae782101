// The two handlers that the package manager calls while the deployment runs: our own small COM objects, each
// holding a share of its Install so that the record outlives every call the platform can still make.
#pragma once

#include "install/install.h"
#include "platform/com.h"

#include <memory>

namespace vellumtide {

// The progress handler: hands every report to Install::OnDeploymentProgress.
ComPtr<abi::IDeploymentProgressHandler> MakeProgressHandler(std::shared_ptr<Install> install);

// The completion handler: hands the operation and its final status, unchanged, to Install::Finish.
ComPtr<abi::IDeploymentCompletedHandler> MakeCompletedHandler(std::shared_ptr<Install> install);

}  // namespace vellumtide
