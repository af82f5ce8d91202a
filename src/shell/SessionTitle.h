// The session's titles: the window title, the toolbar caption and the default description of a
// suspended session, built from patterns where "@" and a letter stand for a field of the session.
// Portable. Owned by the desktop; the launcher fills it, the window layer reads it (GUI thread).
#pragma once

#include <cstdint>
#include <string>

// The window-title pattern when "CustomTitle" is absent, empty or hidden ("@z").
constexpr const char* kDefaultTitlePattern = "@s @d - @x - @u";

struct SessionTitle {
    std::string pattern;       // the window-title pattern
    std::string windowTitle;   // last built
    std::string toolbarTitle;  // last built
    std::string hostName;      // the server as resolved for the connection
    std::string address;       // its numeric address
    std::string targetHost;    // what the server reports as the session's target (empty until then)
    std::string targetAddress;
    int32_t displayNumber = 0;
    bool secure = false;
    bool refresh = false;  // set when a field or the pattern changed
    std::string user;
    std::string email;
    std::string xApplication;
    std::string description;
    std::string desktopHost;  // the desktop's host text (the server the user connected to)

    // The pattern with every "@" code expanded; a single "@" at the end is dropped.
    std::string expand(const std::string& text) const;
    // Appends the expansion of one code letter (either case).
    void expandField(char code, std::string& out) const;
    // Builds both titles: the window title is the pattern's expansion, " - " and the application
    // title; the toolbar title that of "ToolbarTitle" (else "@h"), which a non-empty one also
    // writes into the toolbar's two caption texts (at most 255 bytes, cut at a character's start).
    void updateToolbarTitle(const std::string& applicationTitle);
    // "DefaultSuspendDescription" expanded when set, else "@x [→ @h ]on @d" expanded.
    std::string defaultSuspendDescription() const;
    // A settings update: the window-title pattern of the settings (refresh set), and the suspend
    // description that replaces `description`: "SuspendDescription" when it is a text, else
    // `description` itself, the default one when that is empty.
    std::string applySettings(const std::string& description);
};

// Fills the title fields from the connection (refresh set; an empty description takes the X
// application).
SessionTitle buildSessionTitleFields(const std::string& pattern, const std::string& hostName,
                                     const std::string& address, const std::string& targetHost,
                                     const std::string& targetAddress, int32_t displayNumber, bool secure,
                                     const std::string& user, const std::string& email, const std::string& xApplication,
                                     const std::string& description);
// True when "CustomTitle" is exactly "@z" or "@Z".
bool isCustomTitleHidden();
// The window-title pattern of the settings: "CustomTitle" when it is a non-empty text that is not
// hidden, else the default pattern.
std::string WindowTitlePattern();
// Adds the host to the remembered servers "SWRHostname" (store, user file, saved) unless it is
// there already; a value that is not an array becomes a one-element array.
void updateSWRHostname(const std::string& host);
