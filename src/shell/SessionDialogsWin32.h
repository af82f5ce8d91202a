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
// Dialog 416 modeless over `owner` (replacing the one shown before); showCertificateDialog shows
// the session connection's certificate with it. GUI thread.
void ShowCertificateDetails(void* owner, const std::string& node, const CertificateFields& fields);
// Makes the connection's dialogs: these two and the auto-reconnect dialog (after the launch's TLS
// set-up and the desktop's connect hooks).
void InstallSessionDialogs();
