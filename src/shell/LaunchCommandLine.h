// The launch: the command line and the session environment as launch information, the server
// text as host and port, and the connection record made from it. Neutral header; portable
// implementation. Parsing runs once on the main thread before any other thread starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "protocol/session/ZelDispatcher.h"  // MorvLaunchingInfo, WQConnInfo

// The session server's port when the server text names none.
constexpr uint16_t kDefaultServerPort = 5510;

// The next token of a command line: white space skipped; a token that starts with a double quote
// runs to the next one (that quote is overwritten with a space and the cursor left on it); any
// other token runs to white space, quotes inside it being ordinary. Empty at the end. `cursor`
// points into a private, writable copy. Throws ZelException with the usage text (string 124) for
// a quote that is not closed.
std::string nextCommandLineToken(char*& cursor);

// The launch options by number (0: not an option).
int LaunchOptionNumber(const char* name);
// Stores one option's value under its number; number 0 stores nothing. "-join" also marks a
// joined session and the viewer flag, "-resume" the display layer's resume state.
void storeLaunchOption(MorvLaunchingInfo* info, int option, const std::string& value);

// Builds the launch information from the whole command line (program path included): options
// begin with "-" or "/" and take the next token as their value; other tokens are skipped. An
// unknown option and a missing value are told in a box captioned "KVL" and parsing goes on.
// *anyToken (when given) tells whether the line held any token at all. "-resume" wins over
// "-join". Throws ZelException for a quote that is not closed.
MorvLaunchingInfo BuildLaunchingInfo(const std::string& commandLine, bool* anyToken = nullptr);
// True when any connection field of the launch is given (server, cookie, URL, language, user).
bool LaunchHasConnectionParams(const MorvLaunchingInfo& info);

// The session environment the launch reads once and removes from the process environment, so
// that processes the client starts do not inherit it. The texts are secrets or identity: they
// are never logged.
struct LaunchEnvironment {
    std::string sessionLaunch;     // SESSIONLAUNCH
    std::string sessionData;       // SESSIONDATA
    std::string lockUserGroup;     // SESSIONLOCKUSERGROUP
    std::string lockTimeout;       // SESSIONLOCKTIMEOUT
    std::string sessionName;       // KVLSESSIONNAME
    std::string userLoginName;     // KVLUSERLOGINNAME
    std::string title;             // KVLTITLE
    std::string proxy;             // KVL_PROXY (left in the environment)
    std::string proxyCredentials;  // KVL_PROXY_CRED (removed)
    std::string resumeToken;       // KVL_RESUME_TOKEN (removed): the token of a "-resume" launch
    // A launch that carries a session lock must pass the password gate before it connects.
    bool needsLockGate() const { return !sessionLaunch.empty() && !sessionData.empty(); }
};
// The proxy credentials of KVL_PROXY_CRED when KVL_PROXY was applied (empty otherwise).
const std::string& LaunchProxyCredentials();
void SetLaunchProxyCredentials(const std::string& credentials);

// The launch joined another user's session ("-join").

// The developer's own proxy: the command line becomes `value` followed by the rest of the given
// line from the first blank after the value of "-server " (nothing appended without "-server ").
std::string ConnectToMyProxyCommandLine(const std::string& value, const std::string& commandLine);

// Splits "host[:port]" at its last ":" (port 5510 when none is given). A bracketed IPv6 address
// keeps its port after the "]" and loses its brackets; an unbracketed text with several ":" is an
// IPv6 address without port. False for an empty host or a port that is not 1 to 65535.
bool SplitServerText(const std::string& text, std::string* host, uint16_t* port);

// The launcher's connection record: where the session socket goes.
struct MorvConnectParamsData {
    std::string serverText;  // as the launch gave it
    std::string hostName;    // server text without port
    uint16_t port = kDefaultServerPort;
    std::string numericAddress;  // filled by resolve(); empty when the name does not resolve

    // Takes host and port from the server text; false when it is not a valid server text.
    bool assign(const std::string& text);
    // Makes the server's address and turns the name cache's reverse lookup off when the server
    // was given by number, on otherwise. False when the name does not resolve.
    bool resolve();
    WQConnInfo connInfo() const;
};
