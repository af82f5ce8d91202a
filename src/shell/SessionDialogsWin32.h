// Win32: dialogs the connection shows while it opens: the proxy credentials prompt and the
// security warning with its certificate details. Modal, on the connecting thread. Win32 header.
#pragma once

#include <string>

#include "shell/CertificateDetails.h"

// Dialog 1279: "user:password" for the proxy, false when cancelled. The password is wiped from
// the dialog's buffers; only the user name is offered again next time.
bool ProxyCredentialsDialog(const std::string& proxy, std::string* credentials);
// Dialog 415 (with 416 on request): always refuses the certificate.
bool SecurityWarningDialog(const std::string& node, const CertificateFields& fields);
// Makes both the connection's dialogs (after the launch's TLS set-up).
void InstallSessionDialogs();
