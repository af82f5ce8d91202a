// Win32: the reference count and QueryInterface answer of this program's COM objects. An object
// starts with one reference and deletes itself at its last Release (any thread). With a trace name
// each count change is logged at trace level as "<name>::AddRef: n" / "<name>::Release: n".
#pragma once

#include <windows.h>

#include <initializer_list>

#include "foundation/util/Log.h"

template <typename Interface>
class ComObject : public Interface {
public:
    ULONG STDMETHODCALLTYPE AddRef() override {
        const LONG n = InterlockedIncrement(&count_);
        if (traceName_) LogPrint(LOG_TRACE, "%s::AddRef: %u\n", traceName_, unsigned(n));
        return ULONG(n);
    }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG n = InterlockedDecrement(&count_);
        if (traceName_) LogPrint(LOG_TRACE, "%s::Release: %u\n", traceName_, unsigned(n));
        if (n == 0) {
            if (traceName_) LogPrint(LOG_TRACE, "%s::~%s: destruct\n", traceName_, traceName_);
            delete this;
        }
        return ULONG(n);
    }

protected:
    ComObject() = default;
    // `traceName` outlives the object (a literal).
    explicit ComObject(const char* traceName) : traceName_(traceName) {
        LogPrint(LOG_TRACE, "%s::%s: construct\n", traceName_, traceName_);
    }
    virtual ~ComObject() = default;
    // IUnknown and the interfaces named are this object; anything else E_NOINTERFACE.
    HRESULT answer(REFIID iid, void** out, std::initializer_list<const IID*> ids) {
        if (!out) return E_POINTER;
        bool known = IsEqualIID(iid, IID_IUnknown);
        for (const IID* id : ids) known = known || IsEqualIID(iid, *id);
        *out = known ? static_cast<Interface*>(this) : nullptr;
        if (!known) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

private:
    LONG count_ = 1;
    const char* const traceName_ = nullptr;
};
