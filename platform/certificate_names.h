// Whether a certificate chain's first certificate names a host: what a TLS client (Telegram
// posting to the webhook) checks before it sends anything. Any thread.
#pragma once

#include <string>

namespace tablebot::platform {

// "" when the first certificate of the PEM file `cert_file` covers `host` (a DNS name or an
// IP address, with or without a ":port"); else the sentence that says why not.
std::string CertificateNameProblem(const std::string& cert_file, const std::string& host);

}  // namespace tablebot::platform
