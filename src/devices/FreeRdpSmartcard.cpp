/*
 * Runs FreeRDP's smartcard device service inside our own device list by translating between the
 * two sets of records. SmartcardServiceEntry calls the service's entry point, which calls back
 * RegisterDevice, and that wraps the service's device in a ServiceDevice. Each request then goes
 * through ServiceDevice::IRPRequest, which builds a Request in the service's form. The service
 * ends it through CompleteRequest or DiscardRequest, which free that copy and finish our own
 * request.
 */
#include "devices/FreeRdpSmartcard.h"

#include <freerdp/addin.h>
#include <freerdp/channels/rdpdr.h>
#include <freerdp/client/channels.h>
#include <freerdp/settings.h>
#include <winpr/stream.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "devices/DynamicChannels.h"
#include "devices/FreeRdpBridge.h"
#include "devices/RdpdrCore.h"
#include "foundation/util/Log.h"

namespace {

struct Api {
    decltype(&::freerdp_channels_load_static_addin_entry) loadEntry = FREERDP_FUNCTION(
        freerdp_channels_load_static_addin_entry);
    decltype(&::Stream_New) streamNew = FREERDP_FUNCTION(Stream_New);
    decltype(&::Stream_Free) streamFree = FREERDP_FUNCTION(Stream_Free);
    bool ok() const { return loadEntry && streamNew && streamFree; }
};

const Api& A() {
    static const Api api;
    return api;
}

// A request as the service sees it, with ours behind it (the service's record comes first).
struct Request {
    IRP irp;
    rdpdr_irp* ours;
};

Request* NewRequest() {
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 200
    // would become 208.
    const size_t size = (sizeof(Request) + 15) / 16 * 16;
    void* memory = aligned_alloc(16, size);
    if (memory) memset(memory, 0, size);
    return static_cast<Request*>(memory);
}

// Also takes a request whose streams were not both made. The caller must have read what it needs
// from the record, as it is gone afterwards.
void FreeRequest(Request* r) {
    if (r->irp.input) A().streamFree(r->irp.input, TRUE);
    if (r->irp.output) A().streamFree(r->irp.output, TRUE);
    free(r);
}

// The service's reply (its header included) becomes ours, then ours completes.
UINT CompleteRequest(IRP* irp) {
    // The cast works because `irp` is the first member of Request.
    Request* r = reinterpret_cast<Request*>(irp);
    rdpdr_irp* ours = r->ours;
    const size_t length = Stream_GetPosition(irp->output);
    // The service's output began with a copy of our header, so the reply is written from the
    // start; appending it would repeat the header.
    ours->output->setPosition(0);
    ours->output->bytes(Stream_Buffer(irp->output), length);
    ours->IoStatus = irp->IoStatus;
    // The reply and status have been copied out by now; `irp` lies inside the block freed here.
    FreeRequest(r);
    return ours->Complete(ours);
}

UINT DiscardRequest(IRP* irp) {
    Request* r = reinterpret_cast<Request*>(irp);
    rdpdr_irp* ours = r->ours;
    FreeRequest(r);
    return ours->Discard(ours);
}

// One device the service registered. The service frees its record once we own it.
class ServiceDevice final : public rdpdr_device {
public:
    explicit ServiceDevice(DEVICE* device)
        : rdpdr_device(device->type, device->name ? device->name : ""), device_(device) {
        if (device->data) data.bytes(Stream_Buffer(device->data), Stream_GetPosition(device->data));
    }
    ~ServiceDevice() override {
        // `owned` becomes true only after a successful registration. Until then the record still
        // belongs to the service, and freeing it here would free it twice.
        if (owned && device_->Free) device_->Free(device_);
    }
    uint32_t Init() override { return device_->Init ? device_->Init(device_) : 0; }
    uint32_t IRPRequest(rdpdr_irp* irp) override {
        const Api& a = A();
        Request* r = NewRequest();
        if (!r) return 12;
        r->ours = irp;
        IRP& f = r->irp;
        f.device = device_;
        // Requests get a manager record that lives as long as the device; the one used for
        // registration is a local of SmartcardServiceEntry and is gone by then.
        f.devman = &devman_;
        f.FileId = irp->FileId;
        f.CompletionId = irp->CompletionId;
        f.MajorFunction = irp->MajorFunction;
        f.MinorFunction = irp->MinorFunction;
        const size_t in = irp->input ? irp->input->remaining() : 0;
        // What our output holds so far is the reply header, which the service expects to find in
        // its own output.
        const size_t header = irp->output ? irp->output->position() : 0;
        // The extra byte keeps the size above zero for a request without input.
        f.input = a.streamNew(nullptr, in + 1);
        f.output = a.streamNew(nullptr, header + 256);
        if (!f.input || !f.output) {
            FreeRequest(r);
            return 12;
        }
        if (in) Stream_Write(f.input, irp->input->pointer(), in);
        // Sealing sets the length to the bytes written, so after the rewind the service sees
        // exactly `in` bytes and not the spare one.
        Stream_SealLength(f.input);
        Stream_SetPosition(f.input, 0);
        if (header) Stream_Write(f.output, irp->output->data(), header);
        f.Complete = CompleteRequest;
        f.Discard = DiscardRequest;
        // From here the service owns the request and may complete it on its own thread before this
        // call returns, so `r` must not be used again.
        return device_->IRPRequest(device_, &f);
    }

    bool owned = false;

private:
    DEVICE* device_;
    DEVMAN devman_{};
};

// The device manager the service registers with: FreeRDP's record first, ours behind it.
struct Registration {
    // Must stay the first member: RegisterDevice gets a pointer to it and casts that back to
    // Registration.
    DEVMAN devman{};
    DeviceServiceEntryPoints* points = nullptr;
};

UINT RegisterDevice(DEVMAN* devman, DEVICE* device) {
    auto* registration = reinterpret_cast<Registration*>(devman);
    if (!device) return 87;
    auto made = std::make_unique<ServiceDevice>(device);
    // Kept because `made` is moved away, while `owned` and the id are needed after the call.
    ServiceDevice* raw = made.get();
    const uint32_t error = registration->points->RegisterDevice(std::move(made));
    if (error) return error;
    raw->owned = true;
    // Read after registration, so the service's record carries the id our device ended up with.
    device->id = raw->id;
    return 0;
}

uint32_t SmartcardServiceEntry(DeviceServiceEntryPoints& points) {
    const Api& a = A();
    auto entry = a.ok() ? reinterpret_cast<PDEVICE_SERVICE_ENTRY>(
                              a.loadEntry("smartcard", nullptr, "DeviceServiceEntry", FREERDP_ADDIN_CHANNEL_DEVICE))
                        : nullptr;
    if (!entry || !points.device) {
        LogPrint(LOG_ERROR, "freerdp_load_channel_addin_entry failed!\n");
        return 1359;
    }
    // This record and the registration are locals, so they are valid only while the entry point
    // runs.
    RDPDR_SMARTCARD record{};
    record.Id = points.device->id;
    record.Type = points.device->type;
    // A name would make the service show only readers of that name.
    record.Name = points.device->name.empty() ? nullptr : const_cast<char*>(points.device->name.c_str());
    Registration registration;
    registration.points = &points;
    DEVICE_SERVICE_ENTRY_POINTS service{};
    service.devman = &registration.devman;
    service.RegisterDevice = RegisterDevice;
    service.device = reinterpret_cast<RDPDR_DEVICE*>(&record);
    return entry(&service);
}

}  // namespace

// Only enters the service in the table; the library functions are looked up when
// SmartcardServiceEntry first runs.
void InstallFreeRdpSmartcardService() {
    SetChannelAddinEntry("smartcard", "", AddinEntry{nullptr, SmartcardServiceEntry, nullptr});
}
