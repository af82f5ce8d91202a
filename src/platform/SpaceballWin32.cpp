// Win32: the 3D-mouse driver's in-process COM server, reached by its class and interface ids
// alone. The device, its sensor and keyboard and the sensor's vector and rotation are asked for
// their interfaces and called by member name through automation (IDispatch), so that no layout of
// the driver's own interfaces is assumed. Every object handed out is an IDispatch pointer.
#define NOMINMAX
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include "platform/ComApartmentWin32.h"
#include "platform/Spaceball.h"

namespace {

// {82C5AB54-C92C-4D52-AAC5-27E25E22604C}
const CLSID kDeviceClass = {0x82C5AB54, 0xC92C, 0x4D52, {0xAA, 0xC5, 0x27, 0xE2, 0x5E, 0x22, 0x60, 0x4C}};
// {CB3BF65E-0816-482A-BB11-64AF1E837812}
const IID kDeviceInterface = {0xCB3BF65E, 0x0816, 0x482A, {0xBB, 0x11, 0x64, 0xAF, 0x1E, 0x83, 0x78, 0x12}};
// {F3A6775E-6FA1-4829-BF32-5B045C29078F}
const IID kSensorInterface = {0xF3A6775E, 0x6FA1, 0x4829, {0xBF, 0x32, 0x5B, 0x04, 0x5C, 0x29, 0x07, 0x8F}};
// {D6F968E7-2993-48D7-AF24-8B602D925B2C}
const IID kKeyboardInterface = {0xD6F968E7, 0x2993, 0x48D7, {0xAF, 0x24, 0x8B, 0x60, 0x2D, 0x92, 0x5B, 0x2C}};
// {8C2AA71D-2B23-43F5-A6ED-4DF57E9CD8D5}
const IID kVectorInterface = {0x8C2AA71D, 0x2B23, 0x43F5, {0xA6, 0xED, 0x4D, 0xF5, 0x7E, 0x9C, 0xD8, 0xD5}};
// {1EF2BAFF-54E9-4706-9F61-078F7134FD35}
const IID kRotationInterface = {0x1EF2BAFF, 0x54E9, 0x4706, {0x9F, 0x61, 0x07, 0x8F, 0x71, 0x34, 0xFD, 0x35}};

// The automation interface of an object that has `interfaceId`; null otherwise. The object is
// released in every case.
IDispatch* Automation(IUnknown* object, const IID& interfaceId) {
    if (!object) return nullptr;
    IUnknown* typed = nullptr;
    IDispatch* dispatch = nullptr;
    // The first query only proves that the object has the interface; the pointer handed out comes
    // from the second, and its reference belongs to the caller.
    if (SUCCEEDED(object->QueryInterface(interfaceId, reinterpret_cast<void**>(&typed))) && typed)
        object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    if (typed) typed->Release();
    // Uses up the reference passed in; the object lives on through dispatch if the second query
    // succeeded.
    object->Release();
    return dispatch;
}

// A named member of an automation object: a property read or a method call with up to one
// argument; the result in *result (cleared by the caller).
bool Invoke(void* object, const wchar_t* name, WORD kind, VARIANT* argument, VARIANT* result) {
    auto* dispatch = static_cast<IDispatch*>(object);
    // COM is initialised per thread, so this runs on each call and not just at creation.
    if (!dispatch || !EnterComApartment()) return false;
    // GetIDsOfNames takes non-const strings, hence the copy. The zeroed array and the limit of 31
    // keep it terminated; the longest name passed here, LoadPreferences, has 15 characters.
    OLECHAR member[32] = {};
    for (int i = 0; i < 31 && name[i]; ++i) member[i] = OLECHAR(name[i]);
    LPOLESTR names[1] = {member};
    DISPID id = 0;
    if (FAILED(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return false;
    // At most one positional argument and no named ones; a null argument gives a count of zero.
    DISPPARAMS parameters = {argument, nullptr, argument ? 1u : 0u, 0};
    VariantInit(result);
    return SUCCEEDED(dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &parameters, result, nullptr, nullptr));
}

// A property holding an object with `interfaceId`.
bool ObjectProperty(void* object, const wchar_t* name, const IID& interfaceId, void** out) {
    VARIANT value;
    if (!Invoke(object, name, DISPATCH_PROPERTYGET, nullptr, &value)) return false;
    // An object may arrive under either variant type; a value of another type counts as no object
    // and makes the read fail.
    IUnknown* got = V_VT(&value) == VT_DISPATCH  ? V_DISPATCH(&value)
                    : V_VT(&value) == VT_UNKNOWN ? V_UNKNOWN(&value)
                                                 : nullptr;
    // The variant owns its reference and VariantClear drops it, so one is added first; Automation
    // then uses up the added one.
    if (got) got->AddRef();
    VariantClear(&value);
    *out = Automation(got, interfaceId);
    return *out != nullptr;
}

// A property (or a method's result) converted to `type`.
bool TypedResult(void* object, const wchar_t* name, WORD kind, VARIANT* argument, VARTYPE type, VARIANT* out) {
    VARIANT value;
    if (!Invoke(object, name, kind, argument, &value)) return false;
    // If the conversion fails, *out stays empty. The types asked for here (VT_R8, VT_I4, VT_BOOL)
    // own no memory, so the callers need not clear it.
    VariantInit(out);
    const bool ok = SUCCEEDED(VariantChangeType(out, &value, 0, type));
    VariantClear(&value);
    return ok;
}

// Stops at the first property that fails, which can leave out partly filled; test the result
// before using the values.
bool DoubleProperties(void* object, const wchar_t* const* names, int count, double* out) {
    for (int i = 0; i < count; ++i) {
        VARIANT v;
        if (!TypedResult(object, names[i], DISPATCH_PROPERTYGET, nullptr, VT_R8, &v)) return false;
        out[i] = V_R8(&v);
    }
    return true;
}

bool CreateDevice(void** device) {
    if (!EnterComApartment()) return false;
    IUnknown* unknown = nullptr;
    // Asking for IUnknown leaves the check for the device interface to Automation, which also
    // releases this first pointer.
    if (FAILED(CoCreateInstance(kDeviceClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&unknown))))
        return false;
    *device = Automation(unknown, kDeviceInterface);
    return *device != nullptr;
}

bool Sensor(void* device, void** sensor) { return ObjectProperty(device, L"Sensor", kSensorInterface, sensor); }
bool Keyboard(void* device, void** keyboard) {
    return ObjectProperty(device, L"Keyboard", kKeyboardInterface, keyboard);
}

bool LoadPreferences(void* device, const char* application) {
    // The length -1 makes n count the terminator: "abc" gives 4. SysAllocStringLen is given 3 and
    // adds room for a terminator itself, so the second conversion of 4 characters fits.
    const int n = MultiByteToWideChar(CP_UTF8, 0, application, -1, nullptr, 0);
    BSTR text = n > 0 ? SysAllocStringLen(nullptr, UINT(n - 1)) : nullptr;
    if (!text) return false;
    MultiByteToWideChar(CP_UTF8, 0, application, -1, text, n);
    VARIANT argument;
    VariantInit(&argument);
    // From here the variant owns the string, and clearing the argument frees it.
    V_VT(&argument) = VT_BSTR;
    V_BSTR(&argument) = text;
    VARIANT result;
    const bool ok = Invoke(device, L"LoadPreferences", DISPATCH_METHOD, &argument, &result);
    VariantClear(&result);
    VariantClear(&argument);
    return ok;
}

bool Connect(void* device) {
    VARIANT result;
    const bool ok = Invoke(device, L"Connect", DISPATCH_METHOD, nullptr, &result);
    VariantClear(&result);
    return ok;
}

bool DeviceType(void* device, int32_t* type) {
    VARIANT v;
    // The driver may answer with another numeric type; it is converted to 32 bits, and *type is
    // not written on failure.
    if (!TypedResult(device, L"Type", DISPATCH_PROPERTYGET, nullptr, VT_I4, &v)) return false;
    *type = V_I4(&v);
    return true;
}

bool KeyCount(void* keyboard, int32_t* count) {
    VARIANT v;
    if (!TypedResult(keyboard, L"Keys", DISPATCH_PROPERTYGET, nullptr, VT_I4, &v)) return false;
    *count = V_I4(&v);
    return true;
}

bool KeyDown(void* keyboard, int32_t key, bool* down) {
    VARIANT argument;
    VariantInit(&argument);
    V_VT(&argument) = VT_I4;
    V_I4(&argument) = key;
    VARIANT v;
    // The key number travels as the method's single argument. A true VT_BOOL is -1, not 1, hence
    // the comparison with VARIANT_FALSE.
    if (!TypedResult(keyboard, L"IsKeyDown", DISPATCH_METHOD, &argument, VT_BOOL, &v)) return false;
    *down = V_BOOL(&v) != VARIANT_FALSE;
    return true;
}

bool Translation(void* sensor, double xyz[3]) {
    void* vector = nullptr;
    if (!ObjectProperty(sensor, L"Translation", kVectorInterface, &vector)) return false;
    static const wchar_t* const kNames[3] = {L"X", L"Y", L"Z"};
    // The vector is an object of its own, read one property at a time and released even when a
    // read fails.
    const bool ok = DoubleProperties(vector, kNames, 3, xyz);
    static_cast<IDispatch*>(vector)->Release();
    return ok;
}

bool Rotation(void* sensor, double axisAngle[4]) {
    void* rotation = nullptr;
    if (!ObjectProperty(sensor, L"Rotation", kRotationInterface, &rotation)) return false;
    // This order fixes the array layout: SpaceballPoll multiplies elements 0 to 2, the axis, by
    // element 3, the angle.
    static const wchar_t* const kNames[4] = {L"X", L"Y", L"Z", L"Angle"};
    const bool ok = DoubleProperties(rotation, kNames, 4, axisAngle);
    static_cast<IDispatch*>(rotation)->Release();
    return ok;
}

void Release(void* object) {
    // The void pointers given out began as IDispatch pointers, so the cast restores the same type;
    // a pointer to another interface must not be passed.
    if (object) static_cast<IDispatch*>(object)->Release();
}

}  // namespace

void InstallSpaceballDriverWin32() {
    // All eleven members are then replaced, so nothing of the earlier set remains in use.
    SpaceballDriverHooks hooks = GetSpaceballDriverHooks();
    hooks.createDevice = CreateDevice;
    hooks.sensor = Sensor;
    hooks.keyboard = Keyboard;
    hooks.loadPreferences = LoadPreferences;
    hooks.connect = Connect;
    hooks.deviceType = DeviceType;
    hooks.keyCount = KeyCount;
    hooks.keyDown = KeyDown;
    hooks.translation = Translation;
    hooks.rotation = Rotation;
    hooks.release = Release;
    SetSpaceballDriverHooks(hooks);
}
