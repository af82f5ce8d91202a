// Win32: the 3D-mouse driver's COM server, reached by its class and device interface ids alone.
#define NOMINMAX
#include <windows.h>
#include <objbase.h>

#include "foundation/util/Log.h"
#include "platform/ComApartmentWin32.h"
#include "platform/Spaceball.h"

namespace {

// {82C5AB54-C92C-4D52-AAC5-27E25E22604C}
const CLSID kDeviceClass = {0x82C5AB54, 0xC92C, 0x4D52, {0xAA, 0xC5, 0x27, 0xE2, 0x5E, 0x22, 0x60, 0x4C}};
// {CB3BF65E-0816-482A-BB11-64AF1E837812}
const IID kDeviceInterface = {0xCB3BF65E, 0x0816, 0x482A, {0xBB, 0x11, 0x64, 0xAF, 0x1E, 0x83, 0x78, 0x12}};

// The server is looked up and its device interface asked for through IUnknown only: its methods'
// layout is the driver's, not known here, so a server that answers is logged and left unused.
bool OpenDriver(const char*, void**, int32_t*, int32_t*) {
    if (!EnterComApartment()) return false;
    IUnknown* unknown = nullptr;
    if (FAILED(CoCreateInstance(kDeviceClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&unknown))) ||
        !unknown)
        return false;
    IUnknown* device = nullptr;
    const bool hasDevice = SUCCEEDED(unknown->QueryInterface(kDeviceInterface, reinterpret_cast<void**>(&device))) &&
                           device;
    if (device) device->Release();
    unknown->Release();
    if (hasDevice) LogPrint(LOG_INFO, "3D mouse driver found; its interface is not supported here\n");
    return false;
}

}  // namespace

void InstallSpaceballDriverWin32() {
    SpaceballDriverHooks hooks = GetSpaceballDriverHooks();
    hooks.open = OpenDriver;
    SetSpaceballDriverHooks(hooks);
}
