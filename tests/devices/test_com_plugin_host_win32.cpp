/*
 * Takes the COM plug-in host from registry entries to an echoed channel message, using a real
 * plug-in DLL that keeps a text report of what it was given. Registration writes the entries the
 * host searches, Manager supplies the owner and records what is sent, and the test case compares
 * both the sent bytes and the report. The entries must exist before the load that is meant to
 * succeed. The report is read once after init and again after the manager has been destroyed.
 */
#define NOMINMAX
#include <windows.h>
#include <objbase.h>

#include <catch2/catch.hpp>

#include <memory>
#include <string>
#include <vector>

#include "devices/DynamicChannels.h"
#include "foundation/util/Utf8.h"

void InstallComPluginHost();

namespace {

// One text serves twice: as the key name under CLSID and as the Name value by which an add-in
// entry points to its class.
const char16_t kClsidText[] = u"{5A8C7E11-1B2C-4D3E-9F10-213243546576}";
const char16_t kAddins[] = u"SOFTWARE\\Microsoft\\Terminal Server Client\\Default\\Addins";

// The cast relies on wchar_t being 16 bits wide, as it is on Windows. The pointer is good only
// while the string lives; a temporary made in the argument lasts until the surrounding call has
// returned.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// Creates the key with any missing parents, then sets one value. A null name sets the key's
// default value, and size is in bytes.
void SetValue(HKEY root, const std::u16string& path, const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    REQUIRE(RegCreateKeyExW(root, W(path), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS);
    REQUIRE(RegSetValueExW(key, reinterpret_cast<const wchar_t*>(name), 0, type, static_cast<const BYTE*>(data),
                           size) == ERROR_SUCCESS);
    RegCloseKey(key);
}

void SetText(HKEY root, const std::u16string& path, const char16_t* name, const std::u16string& text) {
    // REG_SZ data is measured in bytes with its terminator: "Both" has 4 units, so 2 * (4 + 1) =
    // 10.
    SetValue(root, path, name, REG_SZ, text.c_str(), DWORD(2 * (text.size() + 1)));
}

// The plug-in DLL's class and add-in entries of both roots; removed again when the object goes.
// The class goes in HKEY_CLASSES_ROOT: Wine's COM does not read classes of HKEY_CURRENT_USER.
struct Registration {
    std::u16string dll;
    Registration() {
        std::string unixPath = KVLC_ECHO_COM_PLUGIN;
        // Wine maps drive Z: to the Unix root, so /a/b.dll becomes Z:\a\b.dll.
        for (char& c : unixPath)
            if (c == '/') c = '\\';
        dll = Utf8ToWide("Z:" + unixPath);
        const std::u16string server = std::u16string(u"CLSID\\") + kClsidText + u"\\InprocServer32";
        // COM reads the server's path from the default value of InprocServer32, hence the null
        // name.
        SetText(HKEY_CLASSES_ROOT, server, nullptr, dll);
        SetText(HKEY_CLASSES_ROOT, server, u"ThreadingModel", u"Both");
        const std::u16string addins = kAddins;
        // The same add-in under both roots; names that are no class, or no text; a class nobody made.
        SetText(HKEY_CURRENT_USER, addins + u"\\KvlcEcho", u"Name", kClsidText);
        SetText(HKEY_LOCAL_MACHINE, addins + u"\\KvlcEcho", u"Name", kClsidText);
        SetText(HKEY_CURRENT_USER, addins + u"\\NotAClass", u"Name", u"echo");
        const DWORD number = 5;
        SetValue(HKEY_CURRENT_USER, addins + u"\\NotText", u"Name", REG_DWORD, &number, sizeof(number));
        // Well-formed as a class id but with no CLSID key behind it, so this entry passes the text
        // checks and fails only when the object is to be created.
        SetText(HKEY_LOCAL_MACHINE, addins + u"\\Unregistered", u"Name", u"{00000000-1111-2222-3333-444444444444}");
    }
    ~Registration() {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, W(std::u16string(u"CLSID\\") + kClsidText));
        RegDeleteTreeW(HKEY_CURRENT_USER, W(kAddins));
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, W(kAddins));
    }
};

// The send callback captures this, so a Manager must stay where it was built. The dvcman holds a
// pointer to owner and is declared after it, so it is destroyed before it.
struct Manager {
    Manager() {
        owner.send = [this](ChannelStream& pdu) {
            // Only the bytes up to the stream's position count as sent.
            sent.emplace_back(pdu.data(), pdu.data() + pdu.position());
            return uint32_t(0);
        };
        manager = std::make_unique<dvcman>(&owner);
        owner.manager = manager.get();
    }
    drdynvc_plugin owner;
    std::unique_ptr<dvcman> manager;
    std::vector<std::vector<uint8_t>> sent;
};

}  // namespace

TEST_CASE("COM plug-ins: found under either root once, given the host's objects, echoing on their channel") {
    // The host enters the thread's COM apartment itself.
    InstallComPluginHost();
    {
        Manager none;
        CHECK(none.manager->load({"COMPlugins"}) == 2);
        CHECK(none.manager->pluginCount() == 0);
    }

    Registration registration;
    // The test's own reference keeps the DLL loaded after the plug-in object is released, so the
    // report can still be called once the manager is gone.
    HMODULE dll = LoadLibraryW(W(registration.dll));
    REQUIRE(dll);
    auto report = reinterpret_cast<const char*(WINAPI*)()>(
        reinterpret_cast<void*>(GetProcAddress(dll, "EchoComPluginReport")));
    auto instances = reinterpret_cast<LONG(WINAPI*)()>(
        reinterpret_cast<void*>(GetProcAddress(dll, "EchoComPluginInstances")));
    REQUIRE(report);
    REQUIRE(instances);

    Manager m;
    REQUIRE(m.manager->load({"COMPlugins"}) == 0);
    // Five add-in entries give one plug-in: KvlcEcho counts once though it stands under both
    // roots, and the three unusable entries do not make the load fail.
    CHECK(m.manager->pluginCount() == 1);
    CHECK(instances() == 1);
    // Already registered by that name: passed over before anything is made.
    CHECK(m.manager->load({"COMPlugins"}) == 2);
    CHECK(instances() == 1);
    REQUIRE(m.manager->init() == 0);
    // Compared as a whole, so the order of the calls counts as well as their results. 80004002 is
    // E_NOINTERFACE and 80004001 is E_NOTIMPL.
    CHECK(std::string(report()) ==
          "provider 00000000\n"
          "same object yes\n"
          "as manager 80004002 null\n"
          "other service 80004002 untouched\n"
          "frames 3 dropped 0\n"
          "listener 00000000 configuration 80004001\n");
    CHECK(m.manager->listenerNames() == std::vector<std::string>{"KVLC_COM_ECHO"});

    REQUIRE(m.manager->channelNew(5, "KVLC_COM_ECHO") == 0);
    ChannelStream hello(reinterpret_cast<const uint8_t*>("hello"), 5);
    REQUIRE(m.manager->receiveChannelData(5, hello) == 0);
    REQUIRE(!m.sent.empty());
    CHECK(m.sent.back() == std::vector<uint8_t>{0x30, 5, 'h', 'e', 'l', 'l', 'o'});
    REQUIRE(m.manager->closeChannel(5) == 0);
    // Destroying the manager is what brings "terminated" into the report, so this must come before
    // the tail is read.
    m.manager.reset();
    // The part before "new channel" was compared above; only what the channel added is left.
    const std::string tail = std::string(report()).substr(std::string(report()).find("new channel"));
    CHECK(tail ==
          "new channel\n"
          "data hello\n"
          "closed; a later write gives 80070006\n"
          "terminated\n");
    FreeLibrary(dll);
}
