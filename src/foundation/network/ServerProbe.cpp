/*
 * Reduces a comma-separated list of servers to one that accepts a connection, and applies the text
 * rules for proxy settings and bypass lists. Without an HTTP proxy, one detached thread per
 * candidate connects and posts its result in a shared table, which the caller polls until a
 * winner, a complete failure or the overall limit. With a proxy, the candidates are tried one
 * after another as the temporary last hop of the global proxy chain. The bypass and proxy text
 * functions keep no state; the Win32 proxy discovery calls them.
 */
#include "foundation/network/ServerProbe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/network/HttpProxyTunnel.h"
#include "foundation/network/SocketAddress.h"
#include "foundation/network/ZelSocket.h"
#include "foundation/util/Log.h"

namespace {

constexpr int kMaxProbes = 16;

// One probe's slot. The caller fills it before starting the thread; after that the thread writes
// the atomics while the caller polls them.
struct ProbeEntry {
    char host[256];
    std::atomic<int> result{0};  // 0 pending, 1 reachable, -1 failed
    std::atomic<int> socket{-1};
    int index = 0;
};

// Static because the threads are detached and may still be writing after ProbeServerList has
// returned.
ProbeEntry g_probes[kMaxProbes];
// Raised before a thread starts and lowered as its last step, so zero means that no thread still
// uses the table.
std::atomic<int> g_running{0};
std::atomic<int> g_perCandidateMs{20000};
std::atomic<int> g_overallMs{30000};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void probeServerThread(ProbeEntry* entry) {
    SocketAddress address(entry->host, 5510, true);
    // Milliseconds are rounded up to whole seconds, so 1500 gives 2 and a short limit such as 200
    // gives 1 instead of 0.
    int fd = ConnectTcpWithRetry(address, (g_perCandidateMs + 999) / 1000);
    entry->socket = fd;
    entry->result = fd >= 0 ? 1 : -1;
    // Only reachability is wanted; the session opens its own connection later.
    if (fd >= 0) ::close(fd);
    --g_running;
}

std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        // Empty pieces are kept: "a,,b" gives "a", "" and "b". There is at least one piece even
        // for empty text, so candidates[0] exists.
        out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string cut255(const std::string& s) { return s.size() > 255 ? s.substr(0, 255) : s; }

// Through the HTTP proxy chain: true with the list holding the reachable candidate.
bool probeThroughProxy(std::string* list, const char* fallback) {
    ProxyChain& chain = g_proxyChain;
    std::vector<std::string> candidates = splitList(*list);
    size_t current = 0;
    bool added = false;
    bool result = false;
    std::string fb = fallback ? fallback : "";
    for (;;) {
        // The candidate takes the slot after the configured hops. SetProxyList stops at kMaxHops,
        // which is why a count equal to kMaxHops is still accepted here.
        if (!added && chain.hopCount <= ProxyChain::kMaxHops) {
            chain.hosts[chain.hopCount] = cut255(candidates[current]);
            chain.credentials[chain.hopCount].clear();
            ++chain.hopCount;
            added = true;
        }
        HttpTunnelSetup setup;
        setup.firstProxy = SocketAddress(chain.firstProxyHost.c_str(), static_cast<uint16_t>(chain.firstProxyPort));
        setup.firstProxyHost = chain.firstProxyHost;
        setup.connectTimeoutSeconds = (g_perCandidateMs + 999) / 1000;
        setup.answerTimeoutSeconds = 10;
        HttpTunnelResult tunnel = OpenHttpTunnelChain(setup, chain.hosts, chain.credentials, chain.hopCount);
        // The first proxy itself could not be reached. Every candidate would go through it, so the
        // others are not tried.
        if (!tunnel.connected) {
            if (!fb.empty()) *list = fb;
            break;
        }
        if (tunnel.socket >= 0) ::close(tunnel.socket);
        int failedHop = tunnel.failedHop, status = tunnel.status;
        // No failed hop means that each CONNECT was granted, the last one being the candidate's.
        if (failedHop < 0) {
            *list = candidates[current];
            result = true;
            break;
        }
        if (status == 407) {
            std::string credentials;
            // Credentials are kept for the hop that asked and the same candidate is tried again. A
            // wrong password brings another 407 and another prompt, until the user gives none. The
            // prompted mark keeps them out of the environment text.
            if (PromptForCredentials(chain.hosts[failedHop], &credentials)) {
                chain.credentials[failedHop] = cut255(credentials);
                chain.prompted[failedHop] = true;
                continue;
            }
            *list = fb.empty() ? candidates[current] : fb;
            break;
        }
        if (current + 1 < candidates.size()) {
            ++current;
            // The next candidate replaces the previous one in the same slot, so the chain does not
            // grow.
            chain.hosts[chain.hopCount - 1] = cut255(candidates[current]);
            continue;
        }
        if (!fb.empty()) *list = fb;
        break;
    }
    // Takes the temporary hop off again, leaving the configured proxies for the session that
    // follows.
    if (added) --chain.hopCount;
    return result;
}

}  // namespace

void SetProbeTimeLimits(int perCandidateMs, int overallMs) {
    g_perCandidateMs = perCandidateMs;
    g_overallMs = overallMs;
}

bool ProbeServerList(std::string* list, const char* fallback) {
    if (list->find(',') == std::string::npos) return false;
    // A configured proxy is never gone around: without an answer through it nothing is probed
    // directly, and the session connects through it as well.
    if (g_proxyChain.firstProxyPort != 0) return probeThroughProxy(list, fallback);
    // Probe threads of an earlier call write into the same table: let them end first.
    for (int waited = 0; g_running > 0 && waited < g_perCandidateMs + 1000; waited += 50) sleepMs(50);

    std::vector<std::string> candidates = splitList(*list);
    int started = 0;
    for (const std::string& c : candidates) {
        if (started == kMaxProbes) break;
        ProbeEntry& e = g_probes[started];
        snprintf(e.host, sizeof e.host, "%s", c.c_str());
        e.result = 0;
        e.socket = -1;
        e.index = started;
        // Counted here and not in the thread, so that a later call cannot see zero before the
        // thread has begun to run.
        ++g_running;
        std::thread(probeServerThread, &e).detach();
        ++started;
    }
    bool found = false;
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(g_overallMs)) {
        bool allFailed = true;
        // Each pass scans in list order, so of several servers found reachable in the same pass
        // the earliest listed wins.
        for (int i = 0; i < started && !found; ++i) {
            int r = g_probes[i].result;
            if (r == 1) {
                *list = g_probes[i].host;
                found = true;
            }
            // One pending probe is enough to keep waiting; when all have failed the loop ends
            // before the overall limit.
            if (r != -1) allFailed = false;
        }
        if (found || allFailed) break;
        sleepMs(250);
    }
    if (!found && fallback && *fallback) *list = fallback;
    if (found) LogPrint(LOG_INFO, "Chose server %s\n", list->c_str());
    return found;
}

bool ProxyBypassMatch(const char* entryIn, const char* host) {
    if (!entryIn || !host) return false;
    char entry[128];
    size_t n = 0;
    // Blanks and tabs are dropped anywhere in the entry, and at most 127 characters are kept.
    for (const char* p = entryIn; *p && n < sizeof entry - 1; ++p)
        if (*p != ' ' && *p != '\t') entry[n++] = *p;
    entry[n] = 0;
    const char* e = entry;
    const char* h = host;
    // Up to the first "*": character by character, "?" matching any one.
    while (*e && *e != '*') {
        if (!*h || (*e != '?' && *e != *h)) return false;
        ++e;
        ++h;
    }
    if (!*e) return *h == '\0';
    // Wildcard matching with backtracking.
    const char* star = nullptr;
    // The host position from which the text after the last "*" is being tried. For "*.corp"
    // against "a.corp:80" the "." fails at "a", mark moves to ".", the rest matches, and the ":"
    // after the used-up entry ends it with true.
    const char* mark = nullptr;
    while (*h) {
        if (*e == '*') {
            star = e++;
            mark = h;
        } else if (*e && (*e == '?' || *e == *h)) {
            ++e;
            ++h;
        } else if (!*e && *h == ':') {
            return true;  // a port after the whole entry
        } else if (star) {
            // Mismatch after a "*": let the star take one more character and try the rest of the
            // entry again from there.
            e = star + 1;
            h = ++mark;
        } else {
            return false;
        }
    }
    while (*e == '*') ++e;
    return *e == '\0';
}

bool ProxyBypassListMatches(const std::string& list, const std::string& host) {
    size_t start = 0;
    for (;;) {
        size_t semi = list.find(';', start);
        std::string entry = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        // Empty entries, as in "a;;b", are skipped; otherwise they would match an empty host.
        if (!entry.empty() && ProxyBypassMatch(entry.c_str(), host.c_str())) return true;
        if (semi == std::string::npos) return false;
        start = semi + 1;
    }
}

std::string ProxyUrlHost(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    std::string rest = url.substr(scheme + 3);
    size_t end = rest.find_first_of("/?&#");
    return end == std::string::npos ? rest : rest.substr(0, end);
}

namespace {

std::string urlScheme(const std::string& url) {
    size_t scheme = url.find("://");
    return scheme == std::string::npos ? std::string() : url.substr(0, scheme);
}

void dropTrailingSlash(std::string* s) {
    if (!s->empty() && s->back() == '/') s->pop_back();
}

}  // namespace

std::string ProxyAnswerFromSystem(const std::string& url, const std::string& proxyIn) {
    std::string proxy = proxyIn.substr(0, 255);
    std::string answer;
    if (proxy.find("://") != std::string::npos || url.find("://") == std::string::npos)
        answer = proxy.substr(0, 1022);
    else
        answer = urlScheme(url) + "://" + proxy;
    size_t semi = answer.find(';');
    if (semi != std::string::npos) answer.resize(semi);
    dropTrailingSlash(&answer);
    return answer;
}

bool ProxyFromManualSetting(const std::string& url, const std::string& proxy, std::string* answer) {
    // Without a ":" the text has no port and is not taken as a proxy.
    if (proxy.empty() || proxy.find(':') == std::string::npos) return false;
    if (proxy.find('=') == std::string::npos) {
        *answer = proxy.substr(0, 1022);
        return true;
    }
    std::string scheme = urlScheme(url);
    size_t start = 0;
    for (;;) {
        size_t semi = proxy.find(';', start);
        std::string entry = proxy.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        size_t eq = entry.find('=');
        if (eq != std::string::npos && !scheme.empty() &&
            strncasecmp(entry.c_str(), scheme.c_str(), scheme.size()) == 0) {
            *answer = scheme + "://" + entry.substr(eq + 1);
            dropTrailingSlash(answer);
            return true;
        }
        if (semi == std::string::npos) return false;
        start = semi + 1;
    }
}
