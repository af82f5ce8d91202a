// Win32: the IEnumFORMATETC of the transfer code's data objects, over a copy of their formats (no
// target devices). Any thread; the caller owns the reference it is made with.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <new>
#include <vector>

#include "foundation/util/ComObjectWin32.h"

class CEnumFormatEtc : public ComObject<IEnumFORMATETC> {
public:
    CEnumFormatEtc(std::vector<FORMATETC> formats, size_t index) : formats_(std::move(formats)), index_(index) {
        for (FORMATETC& f : formats_) f.ptd = nullptr;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return answer(iid, out, {&IID_IEnumFORMATETC});
    }
    // Without a count out only one format may be asked for.
    HRESULT STDMETHODCALLTYPE Next(ULONG n, FORMATETC* out, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        if (!out || (!fetched && n != 1)) return E_INVALIDARG;
        ULONG copied = 0;
        while (copied < n && index_ < formats_.size()) out[copied++] = formats_[index_++];
        if (fetched) *fetched = copied;
        return copied == n ? S_OK : S_FALSE;
    }
    // Skipping past the end stops at the end and answers S_FALSE.
    HRESULT STDMETHODCALLTYPE Skip(ULONG n) override {
        const size_t left = formats_.size() - index_;
        index_ += n < left ? n : left;
        return n <= left ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        index_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumFORMATETC** out) override {
        if (!out) return E_POINTER;
        *out = new (std::nothrow) CEnumFormatEtc(formats_, index_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    std::vector<FORMATETC> formats_;
    size_t index_;
};
