// PEM certificate bundles.
#pragma once

#include <string_view>

namespace velquor::http {

// Number of certificates in a PEM bundle that parse; 0 when none does.
int countPemCertificates(std::string_view pem);

}  // namespace velquor::http
