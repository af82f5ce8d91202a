// A PC/SC daemon of the test's own: Debian's pcscd in a mount namespace whose /run/pcscd is a
// temporary folder, so its socket is this test's alone (clients find it through
// PCSCLITE_CSOCK_NAME, which the fixture sets while it lives). With a virtual reader it loads the
// vpcd driver on a free loopback port, where VirtualCard plays a card (the vicc emulator).
#pragma once

#include <sys/types.h>

#include <string>

struct PrivatePcscd {
    explicit PrivatePcscd(bool virtualReader = false);
    ~PrivatePcscd();
    PrivatePcscd(const PrivatePcscd&) = delete;
    PrivatePcscd& operator=(const PrivatePcscd&) = delete;

    std::string folder, socket;
    int port = 0;  // the virtual reader's
    pid_t pid = -1;
    bool up = false;
};

// An ISO 7816 card in the daemon's virtual reader while the object lives (removed when it goes).
struct VirtualCard {
    explicit VirtualCard(const PrivatePcscd& daemon);
    ~VirtualCard();
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;
    pid_t pid = -1;
};
