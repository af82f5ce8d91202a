// The adaptors of screen 0 described to the server, each with its own device description.
#include "render/Xv.h"

#include "protocol/session/SessionServices.h"

#include <cjson/cJSON.h>

#include <cstring>

namespace kvlc::render {

// Holds the attribute name table and turns the registered adaptors into JSON for the server.
// XvAdaptorsToJson walks the list behind XvDescribedAdaptors, and AdaptorObject builds one object
// per adaptor from two sources: the record for encodings, images, attributes and ports, and the
// device description for formats, flags and live attribute values. While the pointer is null
// nothing is appended. Finished objects are handed to the caller's array, which owns them from
// then on.
const std::vector<XvAdaptorRecord*>* XvDescribedAdaptors = nullptr;

// The index is the attribute number that the device operations take, and the string doubles as the
// JSON key of a port's value, so the order must not change.
const char* const XvAttributeNames[11] = {"",
                                          "XV_BRIGHTNESS",
                                          "XV_CONTRAST",
                                          "XV_HUE",
                                          "XV_SATURATION",
                                          "XV_SHARPNESS",
                                          "XV_GAMMA",
                                          "XV_COLORENABLE",
                                          "XV_WHITEBALANCE",
                                          "XV_BACKLIGHTCOMPENSATION",
                                          "XV_GAIN"};

// Compares case-sensitively against entries 1 to 10, so "XV_HUE" gives 3 and "xv_hue" gives 0. A
// null name also ends up as 0.
int XvAttributeNumber(const char* name) {
    for (int i = 1; i <= 10; ++i)
        if (name && std::strcmp(name, XvAttributeNames[i]) == 0) return i;
    return 0;
}

namespace {

void AddNumber(cJSON* object, const char* key, double value) { cJSON_AddNumberToObject(object, key, value); }

// Bytes as signed numbers, as the server reads them.
cJSON* SignedBytes(const void* bytes, int count) {
    cJSON* array = cJSON_CreateArray();
    // The signed view decides the numbers sent: byte 0x7F becomes 127, but 0x80 becomes -128 and
    // 0xFF becomes -1.
    const auto* b = static_cast<const int8_t*>(bytes);
    for (int i = 0; array && i < count; ++i) cJSON_AddItemToArray(array, cJSON_CreateNumber(b[i]));
    return array;
}

// The 32-bit fields pass through double, which holds them exactly, so a mask of 0xFF000000 is sent
// as 4278190080 and not as a negative number. Returns null when the object cannot be allocated.
cJSON* ImageObject(const XvImageFormat& f) {
    cJSON* o = cJSON_CreateObject();
    if (!o) return nullptr;
    AddNumber(o, "id", f.id);
    AddNumber(o, "type", f.type);
    AddNumber(o, "byte order", f.byteOrder);
    cJSON_AddItemToObject(o, "guid", SignedBytes(f.guid, 16));
    AddNumber(o, "bits per pixel", f.bitsPerPixel);
    AddNumber(o, "format", f.format);
    AddNumber(o, "num planes", f.planes);
    AddNumber(o, "depth", f.depth);
    AddNumber(o, "red mask", f.redMask);
    AddNumber(o, "green mask", f.greenMask);
    AddNumber(o, "blue mask", f.blueMask);
    AddNumber(o, "y sample bits", f.ySampleBits);
    AddNumber(o, "u sample bits", f.uSampleBits);
    AddNumber(o, "v sample bits", f.vSampleBits);
    AddNumber(o, "horz y period", f.horzYPeriod);
    AddNumber(o, "horz u period", f.horzUPeriod);
    AddNumber(o, "horz v period", f.horzVPeriod);
    AddNumber(o, "vert y period", f.vertYPeriod);
    AddNumber(o, "vert u period", f.vertUPeriod);
    AddNumber(o, "vert v period", f.vertVPeriod);
    cJSON_AddItemToObject(o, "component order", SignedBytes(f.componentOrder, 32));
    AddNumber(o, "scanline order", f.scanlineOrder);
    return o;
}

cJSON* AdaptorObject(const XvAdaptorRecord& a) {
    // Dereferenced without a check, so a record must have its description before it is listed.
    const XvAdaptorDesc& d = *a.description;
    cJSON* o = cJSON_CreateObject();
    if (!o) return nullptr;
    AddNumber(o, "type", a.type);
    cJSON_AddStringToObject(o, "name", a.name.c_str());
    AddNumber(o, "nEncodings", double(a.encodings.size()));
    // Counts are written even when 0, but the matching array is left out when empty. A reader has
    // to look at the count first; the lists below follow the same pattern.
    if (!a.encodings.empty()) {
        cJSON* list = cJSON_AddArrayToObject(o, "encodes");
        for (const XvAdaptorRecord::Encoding& e : a.encodings) {
            cJSON* item = cJSON_CreateObject();
            if (!item) continue;
            AddNumber(item, "id", e.id);
            cJSON_AddStringToObject(item, "name", e.name.c_str());
            AddNumber(item, "width", e.width);
            AddNumber(item, "height", e.height);
            AddNumber(item, "rate numerator", e.rateNumerator);
            AddNumber(item, "rate denominator", e.rateDenominator);
            cJSON_AddItemToArray(list, item);
        }
    }
    AddNumber(o, "nImages", double(a.images.size()));
    if (!a.images.empty()) {
        cJSON* list = cJSON_AddArrayToObject(o, "images");
        for (const XvImageFormat& f : a.images) cJSON_AddItemToArray(list, ImageObject(f));
    }
    AddNumber(o, "nAttributes", double(a.attributes.size()));
    if (!a.attributes.empty()) {
        cJSON* list = cJSON_AddArrayToObject(o, "attributes");
        for (const XvAdaptorRecord::Attribute& at : a.attributes) {
            cJSON* item = cJSON_CreateObject();
            if (!item) continue;
            AddNumber(item, "flags", at.flags);
            AddNumber(item, "min value", at.minimum);
            AddNumber(item, "max value", at.maximum);
            cJSON_AddStringToObject(item, "name", at.name.c_str());
            cJSON_AddItemToArray(list, item);
        }
    }
    AddNumber(o, "nPorts", double(a.ports.size()));
    if (!a.ports.empty()) {
        cJSON* list = cJSON_AddArrayToObject(o, "ports");
        for (XvPortRecord* port : a.ports) {
            cJSON* item = cJSON_CreateObject();
            if (!item) continue;
            AddNumber(item, "id", port->id);
            for (int number = 1; number <= 10; ++number) {
                // A value the device does not answer is sent as 0.
                int32_t value = 0;
                // Each value is asked from the device while the JSON is built, ten calls per port.
                // The reset to 0 also covers an operation that wrote to value and then failed.
                if (!d.ops.getPortAttribute || d.ops.getPortAttribute(a.screen, number, &value, &port->priv) != 0)
                    value = 0;
                AddNumber(item, XvAttributeNames[number], value);
            }
            cJSON_AddItemToArray(list, item);
        }
    }
    AddNumber(o, "base id", a.baseId);
    // Formats come from the description because the server is sent a visual class, while the
    // record's own format entries carry a visual instead.
    AddNumber(o, "nFormats", double(d.formats.size()));
    if (!d.formats.empty()) {
        cJSON* list = cJSON_AddArrayToObject(o, "formats");
        for (const XvFormatDesc& f : d.formats) {
            cJSON* item = cJSON_CreateObject();
            if (!item) continue;
            AddNumber(item, "depth", f.depth);
            AddNumber(item, "class", f.visualClass);
            cJSON_AddItemToArray(list, item);
        }
    }
    AddNumber(o, "_flags", d.flags);
    return o;
}

}  // namespace

}  // namespace kvlc::render

void XvAdaptorsToJson(cJSON* array, int) {
    using namespace kvlc::render;
    if (!array || !XvDescribedAdaptors) return;
    for (const XvAdaptorRecord* a : *XvDescribedAdaptors) {
        // An adaptor without encodings is skipped as a whole, its ports and attributes included.
        if (a->encodings.empty()) continue;
        // A failed allocation drops this one adaptor and the loop goes on with the next.
        if (cJSON* o = AdaptorObject(*a)) cJSON_AddItemToArray(array, o);
    }
}
