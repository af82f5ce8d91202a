/*
 * Turns the server's file-style requests on a redirected printer into jobs of the local spooler,
 * reached through replaceable hooks. A create request only marks a job as pending, the first write
 * starts it, later writes add to it and a close ends it; a printer holds one job at a time. Raw
 * jobs stream straight to the spooler, while XPS jobs are collected in memory and submitted at
 * close. On the channel road each printer runs its requests on a worker thread; on the tunnelled
 * road they run on the receiving thread, and closed XPS jobs go to a finisher thread so that the
 * spooler cannot hold up reception.
 */
#include "devices/Printer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "devices/ChannelTunnel.h"
#include "devices/FreeRdpBridge.h"
#include "devices/IrpQueue.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/ZelThread.h"
#include "platform/PrintSpooler.h"

// The number for the next printer. The value 1 also has a meaning of its own: printer_get_printer
// treats the printer made at that point as the default one.
std::atomic<uint32_t> PrinterIdSequence{1};

namespace {

const std::u16string kDocumentName = u"KVL Redirected Printer Document";
constexpr uint32_t kStatusSuccess = 0, kStatusUnsuccessful = 0xC0000001;
constexpr uint32_t kErrorInternal = 1359;
// Write requests: Length, Offset and padding before the data.
constexpr size_t kWriteHeader = 4 + 8 + 20;

bool XpsMode() { return AppliedSettings.printXps != 0; }

std::string Narrow(const std::u16string& text) { return ChannelUtf8(text); }

// printer_new_printer: null when the filter refuses the name or the printer cannot be opened.
std::unique_ptr<local_printer> printer_new_printer(const std::u16string& name, const std::u16string* driver,
                                                   bool isDefault) {
    // The filter's texts are the settings whichever road asks first.
    if (!printer_filter_check(name.c_str(), SettingsGetString("DevicesPrinterInclude", "").c_str(),
                              SettingsGetString("DevicesPrinterExclude", "Fax").c_str()))
        return nullptr;
    auto printer = std::make_unique<local_printer>();
    // Taken after the filter and before the open, so a refused name uses no number but a printer
    // that fails to open does.
    printer->id = PrinterIdSequence.fetch_add(1);
    printer->name = Narrow(name);
    printer->isDefault = isDefault;
    const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
    // Opened only to prove that the printer can be reached and to ask for its driver. The handle
    // is closed again below, and each raw job opens its own.
    void* handle = spooler.openPrinter ? spooler.openPrinter(name) : nullptr;
    if (!handle) {
        LogPrint(LOG_ERROR, "OpenPrinter() failed to open  %s\n", printer->name.c_str());
        return nullptr;
    }
    std::u16string own;
    // A driver name from the caller wins; otherwise the spooler is asked, and if it has no answer
    // the name stays empty.
    if (driver)
        printer->driverName = Narrow(*driver);
    else if (spooler.driverName && spooler.driverName(handle, &own))
        printer->driverName = Narrow(own);
    if (spooler.closePrinter) spooler.closePrinter(handle);
    return printer;
}

uint32_t Complete(rdpdr_irp* irp, uint32_t status) {
    irp->IoStatus = status;
    return irp->Complete(irp);
}

}  // namespace

// A job still open is ended here, while the name and spooler handle it depends on are still alive.
local_printer::~local_printer() {
    if (job) printer_close_print_job(job.get());
}

std::vector<std::unique_ptr<local_printer>> printer_enum_printers() {
    const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
    std::vector<SpoolerPrinter> found;
    // A failed enumeration is logged and the loop goes on with what was found, so callers get a
    // list, possibly empty, and no error.
    if (!spooler.enumPrinters || !spooler.enumPrinters(&found)) LogPrint(LOG_ERROR, "EnumPrinters() failed\n");
    std::u16string defaultName;
    // Clearing the name keeps a half-written answer from matching a printer in the comparison
    // below.
    if (!spooler.defaultPrinter || !spooler.defaultPrinter(&defaultName)) defaultName.clear();
    std::vector<std::unique_ptr<local_printer>> printers;
    for (size_t i = 0; i < found.size(); ++i) {
        LogPrint(LOG_INFO, "Printer %d: %s \n", int(i + 1), Narrow(found[i].name).c_str());
        auto printer = printer_new_printer(found[i].name, &found[i].driverName, found[i].name == defaultName);
        // Refused or unreachable printers are left out, so the result can be shorter than the
        // numbered list in the log.
        if (printer) printers.push_back(std::move(printer));
    }
    return printers;
}

std::unique_ptr<local_printer> printer_get_printer(const std::string& name, const std::string& driverName) {
    const std::u16string driver = ChannelUtf16(driverName);
    // An empty driver name is passed as null, which makes printer_new_printer ask the spooler. The
    // default test reads the counter before the new printer takes its number: the first call sees
    // 1 and gives a default printer, the next sees 2 and does not.
    auto printer = printer_new_printer(ChannelUtf16(name), driverName.empty() ? nullptr : &driver,
                                       PrinterIdSequence.load() == 1);
    if (printer) LogPrint(LOG_DEBUG, "Printer %s - Driver %s \n", name.c_str(), printer->driverName.c_str());
    return printer;
}

// Returns null while another job is open or when any step fails. The job is attached to the
// printer as the last step, so a failure leaves the printer as it was. The returned pointer stays
// owned by the printer.
print_job* printer_create_print_job(local_printer* printer, uint32_t id) {
    if (!printer || printer->job) return nullptr;
    auto job = std::make_unique<print_job>();
    job->id = id;
    job->printer = printer;
    const std::u16string name = ChannelUtf16(printer->name);
    // The mode is read once, when the job starts. Writing and closing go by xpsJob instead, so a
    // later change of the setting does not affect an open job.
    if (XpsMode()) {
        const XpsPrintHooks xps = GetXpsPrintHooks();
        int32_t hr = kPrintNotImplemented;
        bool factoryFailed = false;
        job->xpsJob = xps.startJob ? xps.startJob(name, kDocumentName, &hr, &factoryFailed) : nullptr;
        if (!job->xpsJob) {
            if (factoryFailed) {
                LogPrint(LOG_ERROR, "Could not create XPS OM Object Factory: %08X\n", unsigned(hr));
            } else {
                const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
                const uint32_t error = spooler.lastError ? spooler.lastError() : 0;
                LogPrint(LOG_ERROR, "Did not start XPS print job, hr = %x, err = %s\n", unsigned(hr),
                         std::to_string(error).c_str());
            }
            return nullptr;
        }
    } else {
        const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
        void* handle = spooler.openPrinter ? spooler.openPrinter(name) : nullptr;
        if (!handle) return nullptr;
        job->documentId = spooler.startDoc ? spooler.startDoc(handle, kDocumentName) : 0;
        // A document id of 0 means that the start failed; no document exists then, and only the
        // handle has to be closed.
        if (!job->documentId) {
            LogPrint(LOG_ERROR, "StartDocPrinter() failed GetLastError() = %d\n",
                     int(spooler.lastError ? spooler.lastError() : 0));
            if (spooler.closePrinter) spooler.closePrinter(handle);
            return nullptr;
        }
        if (!spooler.startPage || !spooler.startPage(handle)) {
            // A started document is always ended.
            if (spooler.endDoc) spooler.endDoc(handle);
            if (spooler.closePrinter) spooler.closePrinter(handle);
            return nullptr;
        }
        // Stored only after the page has started, so a set handle tells printer_close_print_job
        // that page, document and handle all need ending.
        printer->spooler = handle;
    }
    printer->job = std::move(job);
    return printer->job.get();
}

print_job* printer_find_print_job(local_printer* printer, uint32_t id) {
    if (!printer || !printer->job || printer->job->id != id) return nullptr;
    return printer->job.get();
}

// Returns 0 or kErrorInternal. XPS bytes are only appended to the job's buffer, so spooler errors
// for them first show at close; raw bytes go to the spooler now.
uint32_t printer_write_print_job(print_job* job, const uint8_t* bytes, uint32_t length) {
    if (!job || !job->printer) return kErrorInternal;
    if (job->xpsJob) {
        try {
            job->document.insert(job->document.end(), bytes, bytes + length);
        } catch (const std::bad_alloc&) {
            LogPrint(LOG_ERROR, "save_xps_stream() allocation failed.\n");
            return kErrorInternal;
        }
        return 0;
    }
    const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
    uint32_t written = 0;
    if (!job->printer->spooler || !spooler.write || !spooler.write(job->printer->spooler, bytes, length, &written))
        return kErrorInternal;
    // A short write counts as a failure: 60 bytes taken out of 100 returns the error, and the rest
    // is not retried.
    return written == length ? 0 : kErrorInternal;
}

namespace {

// Submits an XPS job's collected package, waits (bounded) for the spooler and releases the job.
void FinishXpsJob(print_job* job) {
    const XpsPrintHooks xps = GetXpsPrintHooks();
    // A job that received no data skips submission and is only released.
    if (!job->document.empty()) {
        int32_t hr = 0;
        // The hook returns the stage that failed, 1 to 3, or 0 for success. A missing hook is
        // treated as stage 1.
        const int32_t step = xps.submit ? xps.submit(job->xpsJob, job->document.data(), job->document.size(), &hr) : 1;
        if (step == 1)
            LogPrint(LOG_ERROR, "SHCreateMemStream() failed, err = %d\n", int(hr));
        else if (step == 2)
            LogPrint(LOG_ERROR, "CreatePackageFromStream() returns = %d\n", int(hr));
        else if (step == 3)
            LogPrint(LOG_ERROR, "WriteToStream() returns = %d\n", int(hr));
        // Waiting makes sense only for a submitted package. A timeout or bad status is logged and
        // the job is released all the same.
        if (step == 0 && xps.waitCompleted) {
            int32_t status = 0;
            if (!xps.waitCompleted(job->xpsJob, kXpsCompletionTimeoutMs, &status))
                LogPrint(LOG_ERROR, "XPS print job not completed after %u ms\n", unsigned(kXpsCompletionTimeoutMs));
            else if (status < 0)
                LogPrint(LOG_ERROR, "GetJobStatus() returns = %d\n", int(status));
        }
    }
    if (xps.release) xps.release(job->xpsJob);
    // Nulled so that the job is not released twice. The swap below gives the package's memory back
    // at once, where clear() would keep its capacity.
    job->xpsJob = nullptr;
    std::vector<uint8_t>().swap(job->document);
}

}  // namespace

// Ends a job of either kind and frees it when the printer owns it, so the caller must not use the
// pointer afterwards. A null job is ignored.
void printer_close_print_job(print_job* job) {
    if (!job || !job->printer) return;
    local_printer* printer = job->printer;
    if (job->xpsJob) {
        FinishXpsJob(job);
    } else if (printer->spooler) {
        const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
        // Page, document and handle are ended in the reverse of the order in which
        // printer_create_print_job started them.
        if (spooler.endPage) spooler.endPage(printer->spooler);
        if (spooler.endDoc) spooler.endDoc(printer->spooler);
        if (spooler.closePrinter) spooler.closePrinter(printer->spooler);
        printer->spooler = nullptr;
    }
    // The printer's slot is emptied only if it holds this very job, which also makes room for the
    // next one.
    if (printer->job.get() == job) printer->job.reset();
}

ChannelStream PrinterAnnounceData(const local_printer& printer, bool xps) {
    const std::u16string driver = ChannelUtf16(printer.driverName), name = ChannelUtf16(printer.name);
    // The 24 bytes are the six header words. For driver "AB" and name "Fax" the texts take 6 and 8
    // bytes with their terminators, so the size is 24 + 2 * (2 + 3 + 2) = 38.
    ChannelStream out(24 + 2 * (driver.size() + name.size() + 2));
    // The flags combine: a default printer in XPS mode sends 0x12.
    out.u32((printer.isDefault ? 0x02u : 0u) | (xps ? 0x10u : 0u)).u32(0).u32(0);
    // Both lengths are in bytes and include the terminating zero unit: a three-unit name gives 8.
    out.u32(uint32_t(2 * (driver.size() + 1))).u32(uint32_t(2 * (name.size() + 1))).u32(0);
    for (char16_t c : driver) out.u16(c);
    out.u16(0);
    for (char16_t c : name) out.u16(c);
    out.u16(0);
    return out;
}

// The tunnelled road's thread for closed XPS jobs: one job at a time, in order.
class XpsJobFinisher : public ZelThread {
public:
    XpsJobFinisher() { threadName = "printer_xps_finisher"; }
    // The thread uses this class's queue, mutex and condition, so it must have ended before they
    // are destroyed.
    ~XpsJobFinisher() override { stop(); }
    void push(std::unique_ptr<print_job> job) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            jobs_.push_back(std::move(job));
        }
        // The job is queued before the thread is started, so a new thread finds it through the
        // wait's predicate even though this notification reached nobody.
        changed_.notify_one();
        start();
    }
    void run() override {
        for (;;) {
            std::unique_ptr<print_job> job;
            {
                std::unique_lock<std::mutex> guard(lock_);
                changed_.wait(guard, [&] { return quit_ || !jobs_.empty(); });
                // Quitting comes before queued work; the jobs not yet begun are dealt with by
                // stop().
                if (quit_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Run outside the lock, so push() on the receiving thread does not wait for the
            // spooler.
            FinishXpsJob(job.get());
        }
    }
    // Lets the job in progress finish, then releases the queued ones without submitting them. The
    // queue is taken in the same locked step that sets quit_, so the thread cannot start another
    // of those jobs.
    void stop() override {
        std::deque<std::unique_ptr<print_job>> left;
        {
            std::lock_guard<std::mutex> guard(lock_);
            quit_ = true;
            left.swap(jobs_);
        }
        changed_.notify_all();
        if (started()) waitFinished();
        const XpsPrintHooks xps = GetXpsPrintHooks();
        for (auto& job : left)
            if (xps.release) xps.release(job->xpsJob);
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<print_job>> jobs_;
    bool quit_ = false;
};

printer_device::printer_device(const std::string& name, std::unique_ptr<local_printer> printer, bool ownThread)
    : rdpdr_device(kRdpdrTypePrinter, name), printer(std::move(printer)), ownThread(ownThread) {}

// Queued jobs keep a plain pointer to the printer, so the finisher is ended in the body, before
// the printer member is destroyed.
printer_device::~printer_device() { finisher.reset(); }

void printer_device::finishLater(std::unique_ptr<print_job> job) {
    if (!job) return;
    // Made at the first closed XPS job, so a printer without one has no extra thread.
    if (!finisher) finisher = std::make_unique<XpsJobFinisher>();
    finisher->push(std::move(job));
}

uint32_t printer_device::IRPRequest(rdpdr_irp* irp) { return printer_process_irp(this, irp); }

// Returns the result of completing the request, not of printing: a spooler failure reaches the
// server through the status, and the caller sees an error only when the answer itself fails. Bad
// arguments give 87 and complete nothing.
uint32_t printer_process_irp(printer_device* device, rdpdr_irp* irp) {
    if (!device || !irp || !irp->output || !irp->Complete) return 87;
    ChannelStream& out = *irp->output;
    const char* failure = nullptr;
    uint32_t error = 0;
    switch (irp->MajorFunction) {
        case 0: {  // create: the job is made at the first write
            const uint32_t fileId = irp->devman ? ++irp->devman->idSequence : 0;
            // Putting the job off to the first write means that a file opened and never written
            // starts no spooler document.
            device->jobPending = true;
            out.u32(fileId);
            error = Complete(irp, kStatusSuccess);
            failure = "printer_process_irp_create failed with error %lu!\n";
            break;
        }
        case 4: {
            WireReader in = irp->input ? irp->input->reader() : WireReader(nullptr, 0);
            const uint32_t length = in.u32();
            // The offset is skipped with the padding: data is added in the order in which it
            // arrives.
            in.skip(8 + 20);
            const uint8_t* data = in.bytes(length);
            print_job* job = nullptr;
            bool made = false;
            if (data && device->jobPending) {
                job = printer_create_print_job(device->printer.get(), irp->devman ? irp->devman->idSequence : 0);
                // Cleared even when the job could not be made, so later writes to this file look
                // for an existing job instead of trying to start one again.
                device->jobPending = false;
                made = true;
            } else if (data) {
                job = printer_find_print_job(device->printer.get(), irp->FileId);
            }
            uint32_t status = kStatusSuccess, answered = length;
            if (!data) {
                status = kStatusUnsuccessful, answered = 0;  // shorter than its Length
            } else if (!job) {
                // The answered count depends on the write: if a first write of 100 bytes cannot
                // start its job, it answers 100 with a failure status, while a later write that
                // finds no job answers 0.
                status = kStatusUnsuccessful, answered = made ? length : 0;
            } else if (const uint32_t result = printer_write_print_job(job, data, length)) {
                // The server hears of the failure instead of waiting for an answer.
                LogPrint(LOG_ERROR, "printjob->Write failed with error %lu!\n", (unsigned long)result);
                status = kStatusUnsuccessful, answered = 0;
            }
            out.u32(answered).u8(0);
            error = Complete(irp, status);
            failure = "printer_process_irp_write failed with error %lu!\n";
            break;
        }
        case 2: {
            print_job* job = printer_find_print_job(device->printer.get(), irp->FileId);
            // Finishing an XPS job may wait for the spooler, which only a device with its own
            // thread can afford. Moving the job out also empties the printer's slot at once, so
            // the next job can start while this one is still being finished.
            if (job && job->xpsJob && !device->ownThread)
                device->finishLater(std::move(device->printer->job));  // not on the receiving thread
            else if (job)
                printer_close_print_job(job);
            out.u32(0);
            // The job may already be freed here, by the close above or by the finisher thread, so
            // the pointer is only tested for null and must not be followed.
            error = Complete(irp, job ? kStatusSuccess : kStatusUnsuccessful);
            failure = "printer_process_irp_close failed with error %lu!\n";
            break;
        }
        case 14:
            out.u32(0);
            // Completed directly, which leaves IoStatus as it came with the request; the other
            // cases set it through the helper.
            error = irp->Complete(irp);
            failure = "printer_process_irp_device_control failed with error %lu!\n";
            break;
        default: return Complete(irp, kStatusNotSupported);
    }
    if (error) LogPrint(LOG_ERROR, failure, (unsigned long)error);
    return error;
}

// ---- the channel road: one worker thread per printer ----

namespace {

class ChannelPrinterDevice : public printer_device {
public:
    ChannelPrinterDevice(const std::string& name, std::unique_ptr<local_printer> printer)
        : printer_device(name, std::move(printer), true) {
        // Needs the member, hence this->printer: the parameter of the same name was moved from in
        // the base initializer and is null.
        data = PrinterAnnounceData(*this->printer, XpsMode());
    }
    // printer_device_release: the worker ends after the request it runs; requests still queued
    // are discarded; the printer's open job is closed with it.
    ~ChannelPrinterDevice() override { worker.stop(); }
    // printer_queue_request.
    uint32_t IRPRequest(rdpdr_irp* irp) override {
        if (!irp) return 87;
        // Only queues the request. The 0 returned means accepted; the outcome is known later, on
        // the worker thread.
        worker.push(irp);
        return 0;
    }

    void* rdpcontext = nullptr;  // the plug-in's channel context (not owned)
    // A failed request is recorded on the channel context; the worker goes on with the next one.
    IrpQueue worker{"printer_thread_func", [this](rdpdr_irp* irp) {
                        if (const uint32_t error = printer_process_irp(this, irp)) {
                            LogPrint(LOG_ERROR, "printer_process_irp failed with error %d!\n", int(error));
                            LogPrint(LOG_ERROR, "printer_thread_func reported an error\n");
                            FreeRdpSetChannelError(rdpcontext, error, "printer_thread_func reported an error");
                        }
                    }};
};

// The tunnelled road's printer list and printer devices.
bool TunnelList(std::vector<TunnelPrinter>* out) {
    for (const auto& printer : printer_enum_printers())
        out->push_back(TunnelPrinter{printer->name, printer->driverName, printer->isDefault});
    // The enumeration above has advanced the counter, for example from 1 to 4 for three accepted
    // printers. Setting it back to 1 makes the next printer opened by name the default one.
    PrinterIdSequence.store(1);
    return true;
}

std::unique_ptr<rdpdr_device> TunnelOpen(const std::string& name, const std::string& driverName, uint32_t slot,
                                         std::string* driver) {
    // Refusal by the filter and a failed open both give null here, and the caller's driver text is
    // then left untouched. The slot serves only to name the device, so slot 3 becomes "PRN3".
    std::unique_ptr<local_printer> printer = printer_get_printer(name, driverName);
    if (!printer) return nullptr;
    *driver = printer->driverName;
    return std::make_unique<printer_device>("PRN" + std::to_string(slot), std::move(printer));
}

}  // namespace

uint32_t printer_register(DeviceServiceEntryPoints& points, std::unique_ptr<local_printer> printer) {
    if (!printer) return 87;
    const std::string name = "PRN" + std::to_string(printer->id);
    auto device = std::make_unique<ChannelPrinterDevice>(name, std::move(printer));
    ChannelPrinterDevice* made = device.get();
    // Set before the worker starts, because its thread reads this pointer without a lock.
    made->rdpcontext = points.context ? points.context->rdpcontext : nullptr;
    made->worker.start();
    if (!made->worker.started()) {
        LogPrint(LOG_ERROR, "CreateThread failed!\n");
        return kErrorInternal;
    }
    // Ownership passes to the callee here, so the plain pointer kept above must not be used after
    // this call.
    const uint32_t error = points.RegisterDevice(std::move(device));
    if (error) LogPrint(LOG_ERROR, "RegisterDevice failed with error %d!\n", int(error));
    return error;
}

uint32_t PrinterServiceEntry(DeviceServiceEntryPoints& points) {
    if (!points.device) return 87;
    const ChannelDeviceRecord& record = *points.device;
    uint32_t error = 0;
    // A named record registers that one printer. An empty name registers every printer the
    // enumeration returns, stopping at the first error; those registered before it stay, and an
    // empty enumeration counts as success.
    if (!record.name.empty()) {
        std::unique_ptr<local_printer> printer = printer_get_printer(record.name, record.driverName);
        if (!printer) {
            LogPrint(LOG_ERROR, "Could not get printer %s!\n", record.name.c_str());
            return 20;
        }
        error = printer_register(points, std::move(printer));
    } else {
        for (auto& printer : printer_enum_printers())
            if ((error = printer_register(points, std::move(printer))) != 0) break;
    }
    if (error) LogPrint(LOG_ERROR, "printer_register failed with error %lu!\n", (unsigned long)error);
    return error;
}

// The meaning of the id depends on the mode: a slot number when tunnelled, otherwise a device id
// of the current plug-in's manager. Failures are logged and give an empty name, with no other sign
// to the caller.
std::string get_printername_by_id(uint32_t id) {
    std::string name;
    if (ChannelTunnelMode.load()) {
        if (id >= kTunnelSlots)
            LogPrint(LOG_ERROR, "%s invalid printer_array index %d\n", "get_printername_by_id", int(id));
        else if (!TunnelPrinterName(id, &name))
            LogPrint(LOG_ERROR, "%s invalid printer_array state\n", "get_printername_by_id");
        return name;
    }
    rdpdr_plugin* plugin = rdpdr_current_plugin();
    if (!plugin || !plugin->manager) {
        LogPrint(LOG_ERROR, "%s rdpdr is null\n", "get_printername_by_id");
        return name;
    }
    // The cast gives null both for an id that was not found and for a device that is not a
    // printer, so one test covers the two.
    auto* device = dynamic_cast<printer_device*>(plugin->manager->devices.find(id));
    if (!device || !device->printer) {
        LogPrint(LOG_ERROR, "%s invalid printer device id 0x%x\n", "get_printername_by_id", id);
        return name;
    }
    return device->printer->name;
}

// Connects both roads: the channel's entry point in the add-in table, and the list and open hooks
// used by the tunnel.
void InstallPrinterService() {
    SetChannelAddinEntry("printer", "", AddinEntry{nullptr, PrinterServiceEntry, nullptr});
    TunnelPrinterHooks hooks;
    hooks.list = TunnelList;
    hooks.open = TunnelOpen;
    SetTunnelPrinterHooks(hooks);
}
