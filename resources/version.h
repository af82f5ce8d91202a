// Version numbers shared by the resources and the code.
#pragma once
#define KVLC_VERSION_MAJOR 0
#define KVLC_VERSION_MINOR 1
#define KVLC_VERSION_PATCH 0
#define KVLC_VERSION_TEXT "0.1.0"
