// Conversion between the server's Variants and the typed cells of the driver
// interface, with the time-zone shift for storages that keep local time:
// with `shiftToLocal` set, date-times go out as local time and dvtDateTime
// cells come back as UTC; dvtDate and dvtTime cells are never shifted.
// All functions are thread-safe.
#pragma once

#include <string>

#include "Common.DateUtils.h"
#include "Common.Variant.h"
#include "Server.Storage.DataDriver.Interface.h"

namespace kz {

// Raise the date-encoding error for a component out of range (month 13,
// hour 24 ...).
TDateTime ToDateTime(const TDateStamp& stamp);
TDateTime ToDateTime(const TTimeStamp& stamp);
// Before 1899-12-30 the time of day counts toward the past (1899-12-29
// 12:00 is -1.5).
TDateTime ToDateTime(const TDateTimeStamp& stamp);
void FromDateTime(TDateTimeStamp& stamp, TDateTime value) noexcept;

// Fills `cell` from `value`. Byte texts and byte arrays are borrowed, not
// copied: `value` must stay unchanged until the driver call that reads the
// cell returns. Wide and Unicode texts are held as UTF-8 inside a Variant,
// so their UTF-16 form is built into `wideText`, which the cell then points
// at and which must likewise outlive the call. A date-time of exactly 0 or
// NullDate goes out as dvtNull, an empty value as dvtUnknown. Kinds without
// a cell form leave the cell as it was. An array other than a byte array
// raises the variant conversion error.
void ValueFromVariant(TValue& cell, const Variant& value, bool shiftToLocal, std::u16string& wideText);

// Writes the value of `cell` into `value`; a dvtNull, dvtUnknown or unknown
// cell leaves `value` as it was. Text cells are copied.
void ValueToVariant(const TValue& cell, Variant& value, bool shiftToLocal);
// The value ValueToVariant writes, as a new Variant; the empty value for a
// dvtNull, dvtUnknown or unknown cell.
Variant CellVariant(const TValue& cell, bool shiftToLocal);

}  // namespace kz
