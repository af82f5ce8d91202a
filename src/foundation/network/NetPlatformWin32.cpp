// Win32 world.
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <winhttp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/network/NetPlatform.h"
#include "foundation/network/NetPlatformWin32.h"
#include "foundation/network/ServerProbe.h"
#include "foundation/util/Utf8.h"

namespace {

// A null algorithm handle is what CNG requires together with the system-preferred flag. Success is
// status 0, so a nonzero status comes back as false.
bool cngRandom(void* buffer, size_t size) {
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(size),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

// Returns 1 with *type filled when an adapter carries the address, 0 when none does, -1 when the
// query failed and -2 when memory ran out. The connection code treats -2 apart from the rest, so
// the codes must stay distinct.
int ipHelperAdapterType(uint32_t ipv4, uint32_t* type) {
    char text[32];
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&ipv4);
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    // Only a first guess: on ERROR_BUFFER_OVERFLOW the call writes the needed size back into size,
    // and the second allocation uses that.
    ULONG size = 704;
    IP_ADAPTER_INFO* list = static_cast<IP_ADAPTER_INFO*>(malloc(size));
    if (!list) return -2;
    DWORD r = GetAdaptersInfo(list, &size);
    if (r == ERROR_BUFFER_OVERFLOW) {
        free(list);
        list = static_cast<IP_ADAPTER_INFO*>(malloc(size));
        if (!list) return -2;
        r = GetAdaptersInfo(list, &size);
    }
    int found = r == ERROR_SUCCESS ? 0 : -1;
    if (r == ERROR_SUCCESS) {
        for (IP_ADAPTER_INFO* a = list; a; a = a->Next) {
            if (strcmp(a->IpAddressList.IpAddress.String, text) == 0) {
                *type = a->Type;
                found = 1;
                break;
            }
        }
    }
    free(list);
    return found;
}

void win32PutEnv(const char* name, const char* value) {
    std::u16string n = Utf8ToWide(std::string(name)), v = Utf8ToWide(std::string(value));
    SetEnvironmentVariableW(WideStr(n), WideStr(v));
}

// Null becomes empty text, so the optional WinHTTP strings can be passed without a test.
std::string wide(const wchar_t* text) { return text ? WideToUtf8(text, WideLen(text)) : std::string(); }

// The module path after its last "\\"; a single blank when it has none.
std::string moduleFileName() {
    char16_t path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(path), MAX_PATH);
    std::string text = WideToUtf8(path, n);
    size_t slash = text.rfind('\\');
    // For "C:\app\zel.exe" this gives "zel.exe".
    return slash == std::string::npos ? std::string(" ") : text.substr(slash + 1);
}

void debuggerOutput(const char* text) {
    std::u16string wide = Utf8ToWide(std::string(text));
    OutputDebugStringW(WideStr(wide));
}

}  // namespace

void InstallWin32NetPlatform() {
    NetPlatformHooks hooks{cngRandom, ipHelperAdapterType, win32PutEnv, moduleFileName, debuggerOutput};
    SetNetPlatformHooks(hooks);
}

bool DiscoverSystemProxy(const char* urlText, std::string* proxy) {
    std::u16string agent = Utf8ToWide(std::string("Tavmer Orvane Kol Vix"));
    HINTERNET session = WinHttpOpen(WideStr(agent), 4 /* automatic proxy */, nullptr, nullptr, 0);
    // Systems that do not know the automatic access type refuse the first open, so the default
    // proxy type is tried before giving up.
    if (!session) session = WinHttpOpen(WideStr(agent), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
    if (!session) return false;

    std::string url = std::string(urlText ? urlText : "").substr(0, 1023);
    size_t scheme = url.find("://");
    if (scheme != std::string::npos) url = url.substr(0, scheme + 3) + ProxyUrlHost(url);

    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie = {};
    // The structure was zeroed, so if this call fails its strings stay null and the tests below
    // still hold.
    WinHttpGetIEProxyConfigForCurrentUser(&ie);
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    options.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info = {};
    std::u16string wideUrl = Utf8ToWide(url);

    bool result = false, decided = false;
    // A named proxy settles the answer. If the lookup fails, a bypass match settles it as a direct
    // connection with result false. Otherwise the manual setting is tried.
    if (WinHttpGetProxyForUrl(session, WideStr(wideUrl), &options, &info)) {
        if (info.lpszProxy) {
            *proxy = ProxyAnswerFromSystem(url, wide(info.lpszProxy));
            result = decided = true;
        }
    } else if (ie.lpszProxyBypass && ProxyBypassListMatches(wide(ie.lpszProxyBypass), ProxyUrlHost(url))) {
        decided = true;  // that host is reached directly
    }
    if (!decided) result = ProxyFromManualSetting(url, wide(ie.lpszProxy), proxy);

    // WinHTTP hands these strings to the caller, who must release them with GlobalFree. The answer
    // was already copied into *proxy.
    if (info.lpszProxy) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
    if (ie.lpszAutoConfigUrl) GlobalFree(ie.lpszAutoConfigUrl);
    if (ie.lpszProxy) GlobalFree(ie.lpszProxy);
    if (ie.lpszProxyBypass) GlobalFree(ie.lpszProxyBypass);
    WinHttpCloseHandle(session);
    return result;
}
