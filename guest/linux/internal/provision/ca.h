// The build CA: the certificate the host sends with configureBuild (and configureRun), checked to
// be nothing but PEM certificates and installed into the system's store of trusted certificates.
#pragma once

#include <string>
#include <string_view>

#include "guest/linux/internal/provision/command.h"
#include "guest/linux/internal/provision/paths.h"
#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"

namespace nimbar::guest::provision {

// Where the build CA goes below the root; the image clean-up removes it again.
inline constexpr std::string_view BuildCAPath = "/usr/local/share/ca-certificates/nimbar-build-ca.crt";

struct CA {
  std::string Root;                // stands for "/"
  CommandRunner* Runner = nullptr;  // refreshes the CA store; none: no refresh

  // An empty text installs nothing. Otherwise checkPEM, then the file is written under a ".new"
  // name (0644) and renamed onto BuildCAPath, then "update-ca-certificates" runs.
  result::Status Install(const task::Context& ctx, std::string_view certificate) const;
};

// Accepts one or more PEM blocks of type CERTIFICATE, each an X.509 certificate, with nothing
// but blank space around them.
result::Status checkPEM(std::string_view text);

}  // namespace nimbar::guest::provision
