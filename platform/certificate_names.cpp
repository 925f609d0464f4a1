#include "platform/certificate_names.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace tablebot::platform {
namespace {

// "bot.example.org:8443" -> "bot.example.org"; "[::1]:8443" -> "::1"; a bare IPv6
// address is kept whole.
std::string HostOnly(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  const size_t colon = host.find(':');
  if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
    return host.substr(0, colon);
  }
  return host;
}

}  // namespace

std::string CertificateNameProblem(const std::string& cert_file, const std::string& host) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(cert_file.c_str(), "r"),
                                                     std::fclose);
  if (!file) return "cannot read " + cert_file;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return cert_file + " holds no PEM certificate";
  const std::string name = HostOnly(host);
  const bool covered = X509_check_host(cert.get(), name.data(), name.size(), 0, nullptr) == 1 ||
                       X509_check_ip_asc(cert.get(), name.c_str(), 0) == 1;
  if (covered) return "";
  return "the certificate " + cert_file + " does not name " + name +
         ", so Telegram refuses to post to it: get a certificate for " + name +
         " (or set webhook.host_name to a name it covers)";
}

}  // namespace tablebot::platform
