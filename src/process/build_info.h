// Texts fixed when the gateway is built.
#pragma once

#include <string_view>

#ifndef VELQUOR_SUPPORT_EMAIL
#define VELQUOR_SUPPORT_EMAIL "support@velquor.dev"
#endif
#ifndef VELQUOR_DOCS_URL
#define VELQUOR_DOCS_URL "https://docs.velquor.dev"
#endif

namespace velquor::process {

inline constexpr std::string_view kVersion = "v0.2.0-beta";
inline constexpr std::string_view kSupportEmail = VELQUOR_SUPPORT_EMAIL;
inline constexpr std::string_view kDocsURL = VELQUOR_DOCS_URL;
// The toolchain that built this binary, for the build-information metric.
inline constexpr std::string_view kToolchainVersion = "g++ " __VERSION__;

}  // namespace velquor::process
