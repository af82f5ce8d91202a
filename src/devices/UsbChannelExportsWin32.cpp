// Win32: what the executable exports of the USB redirection channel, for the channel library and
// whatever else finds it by name in the executable (kvlc.def names it).
#define NOMINMAX
#include <windows.h>

#include "devices/UsbChannel.h"

// del_device_dont_close_channel under the system's calling convention.
extern "C" int __cdecl UsbDelDeviceDontCloseChannelExport(void* manager, UINT32 flags, BYTE bus, BYTE address,
                                                            UINT16 vendorId, UINT16 productId) {
    return del_device_dont_close_channel(manager, flags, bus, address, vendorId, productId);
}
