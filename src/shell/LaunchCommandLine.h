// The launch: the command line as launch information, the server text as host and port, and the
// connection record made from it. Neutral header; portable implementation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/session/ZelDispatcher.h"  // MorvLaunchingInfo, WQConnInfo

// The session server's port when the server text names none.
constexpr uint16_t kDefaultServerPort = 5510;

// Splits a command line into words the way Windows programs do: blanks separate words, double
// quotes group, 2n backslashes before a quote give n backslashes and a quote that groups, 2n + 1
// give n backslashes and a literal quote.
std::vector<std::string> SplitCommandLine(const std::string& text);
// The command line without the program name that starts it.
std::string CommandLineArguments(const std::string& commandLine);

// Stores one launch option; the name is given without its "-" or "/" and compared without regard
// to case. False when it is not a launch option.
bool storeLaunchOption(MorvLaunchingInfo* info, const std::string& name, const std::string& value);
// Builds the launch information from the arguments (options introduced by "-" or "/", each
// followed by its value; a word that is not an option is skipped). "-resume" replaces the join
// text whatever the order.
MorvLaunchingInfo BuildLaunchingInfo(const std::string& arguments);
// True when any connection field of the launch is given (server, cookie, URL, language, user).
bool LaunchHasConnectionParams(const MorvLaunchingInfo& info);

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
