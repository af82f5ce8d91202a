// The "smartcard" device service of the add-in table: FreeRDP's own service, taken from its client
// library through FreeRdpBridge and driven over its public device and request records. Portable;
// the service completes requests on its own thread.
#pragma once

void InstallFreeRdpSmartcardService();
