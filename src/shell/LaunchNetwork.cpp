/*
 * Sets up and takes down what a launch needs from the network: TLS, the SOCKS configuration, the
 * proxy list and the choice of server. The TLS and proxy handlers ask nobody; they log the reason
 * and refuse. parseLaunchCommandLine settles the proxies first and probes the server list last.
 */
#include "shell/LaunchNetwork.h"

#include <vector>

#include "foundation/network/ServerProbe.h"
#include "foundation/network/ZelSocket.h"
#include "foundation/network/ZelSocksDB.h"
#include "foundation/network/ZelTls.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "protocol/session/SessionConnect.h"
#include "shell/LaunchCommandLine.h"

namespace {

// Empty parts are dropped: "a,,b," gives a and b, and an empty text gives no parts.
std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!part.empty()) parts.push_back(part);
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

}  // namespace

void InitLaunchTls(const std::string& certfp) {
    InitTlsContext(certfp.empty() ? nullptr : certfp.c_str());
    // The handlers capture nothing, so they can be called long after this function has returned.
    SetSecurityWarningHandler([](X509*, const std::string& host) {
        LogPrint(LOG_ERROR, "The certificate of %s is not the one this launch expects; the connection is refused\n",
                 host.c_str());
        return false;
    });
    SetCredentialPromptDialog([](const std::string& host, std::string*) {
        LogPrint(LOG_ERROR, "The proxy %s requires a username and password (give them in KVL_PROXY)\n", host.c_str());
        return false;
    });
    InstallCredentialPrompt();
}

void loadSocksConfig(const std::string& moduleDirectory) {
    // Follows the separator the directory already uses. An empty directory leaves the relative
    // name "socks.cfg".
    const char separator = moduleDirectory.find('\\') != std::string::npos ? '\\' : '/';
    std::string path = moduleDirectory;
    if (!path.empty() && path.back() != separator) path += separator;
    path += "socks.cfg";
    try {
        LoadSocksConfig(path.c_str());
    } catch (LibraryException* e) {
        // The exception is thrown as a pointer and owned by this handler, so its text is taken
        // before the delete. The launch goes on after a failed load.
        LogPrint(LOG_ERROR, "%s", LibraryExceptionLogText(e).c_str());
        delete e;
    }
}

void parseLaunchCommandLine(MorvLaunchingInfo* info, const LaunchEnvironment& environment,
                            SystemProxyDiscovery discover) {
    const std::string& variable = environment.proxy;
    if (!variable.empty() && variable.find("direct://") == std::string::npos) {
        if (variable.find("system://") != std::string::npos) {
            if (!info->server.empty()) {
                std::string proxy;
                if (discover)
                    for (const std::string& candidate : SplitCommas(info->server)) {
                        const std::string url = "https://" + candidate;
                        if (discover(url.c_str(), &proxy) && !proxy.empty()) break;
                        // Leaves nothing of a candidate without a proxy in the chain; the first
                        // one that has a proxy ends the search.
                        proxy.clear();
                    }
                std::string rest = variable.size() > 9 ? variable.substr(9) : std::string();
                if (proxy.empty() && !rest.empty() && rest[0] == ',') rest.erase(0, 1);
                std::string chain = proxy + rest;
                if (chain.size() > 1023) chain.resize(1023);
                if (!chain.empty()) SetProxyList(chain.c_str());
            }
        } else {
            SetProxyList(variable.c_str());
        }
        if (!environment.proxyCredentials.empty()) SetLaunchProxyCredentials(environment.proxyCredentials);
    }
    // Runs with or without a proxy. It gets the server text by pointer and may change it, so the
    // discovery above has to read the full list first.
    ProbeServerList(&info->server, info->autoServer.empty() ? nullptr : info->autoServer.c_str());
}

int32_t CurrentDisconnectReason() { return GetNetworkDisconnectedReason(); }

void ShutdownLaunchNetwork() {
    LoadSocksConfig(nullptr);
    ShutdownTlsContext();
}
