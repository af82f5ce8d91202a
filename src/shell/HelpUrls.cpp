/*
 * Builds the help and share addresses in one call and keeps the service and share ones under a
 * single lock; the getters return copies, so no caller holds a reference to a string that may
 * change.
 */
#include "shell/HelpUrls.h"

#include <mutex>

#include "foundation/util/DiagnosticLog.h"

namespace {

std::mutex g_lock;
std::string g_serviceUrl;
std::string g_shareUrl;

}  // namespace

std::string BuildHelpUrls(const std::string& serviceUrl, const std::string& helpUrl, const std::string& sessionId) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_serviceUrl = serviceUrl;
    SetHelpBaseUrl(((helpUrl.empty() ? serviceUrl : helpUrl) + "/help/dashboard/jsframe.htm?").c_str());
    g_shareUrl = serviceUrl + "?share&session=" + sessionId;
    return g_shareUrl;
}

std::string ServiceUrl() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_serviceUrl;
}

std::string ShareUrl() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_shareUrl;
}
