// Settings documents from outside: parse, replace the store, read typed values.
#include <cstddef>
#include <cstdint>

#include "foundation/util/SettingsStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (SettingsStoreReplaceJson(reinterpret_cast<const char*>(data), size)) {
        static const char* const keys[] = {"LogLevel", "MaxCPUFeature", "Profile", "ClientLogFile", ""};
        for (const char* k : keys) {
            (void)SettingsGetInt(k, 2);
            (void)SettingsGetString(k, "d");
        }
        SettingsStoreDeleteKey("LogLevel");
    }
    return 0;
}
