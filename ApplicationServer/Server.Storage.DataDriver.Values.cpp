/*
 * Converts values in both directions between the server's Variants and the tagged cells a driver
 * reads and fills. Outwards, ValueFromVariant picks the cell's tag from the Variant's type code
 * and either stores a number in the cell or points the cell at text or bytes held elsewhere.
 * Inwards, CellVariant builds a new Variant from the tag, and ValueToVariant wraps it for callers
 * that keep their old value when there is nothing to write. Date-times pass through the stamp
 * structures, with the time-zone shift applied before FromDateTime on the way out and after
 * ToDateTime on the way in.
 */
#include "Server.Storage.DataDriver.Values.h"

#include <fmt/format.h>

#include "Common.Text.h"

namespace kz {

namespace {

// Doubled braces are fmt's escape for a literal one. The first two bytes of D4 form a group of
// their own: D1=1, D2=2, D3=3 and D4=04..0B give {00000001-0002-0003-0405-060708090A0B}.
std::string GuidText(const TDriverGuid& guid) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", guid.D1, guid.D2,
                     guid.D3, guid.D4[0], guid.D4[1], guid.D4[2], guid.D4[3], guid.D4[4], guid.D4[5], guid.D4[6],
                     guid.D4[7]);
}

}  // namespace

TDateTime ToDateTime(const TDateStamp& stamp) { return EncodeDate(stamp.Year, stamp.Month, stamp.Day); }

TDateTime ToDateTime(const TTimeStamp& stamp) {
  return EncodeTime(stamp.Hour, stamp.Minute, stamp.Second, stamp.Milliseconds);
}

TDateTime ToDateTime(const TDateTimeStamp& stamp) {
  return EncodeDateTime(
      {stamp.Year, stamp.Month, stamp.Day, stamp.Hour, stamp.Minute, stamp.Second, stamp.Milliseconds});
}

void FromDateTime(TDateTimeStamp& stamp, TDateTime value) noexcept {
  const TDateTimeParts parts = DecodeDateTime(value);
  stamp.Year = static_cast<uint16_t>(parts.Year);
  stamp.Month = static_cast<uint16_t>(parts.Month);
  stamp.Day = static_cast<uint16_t>(parts.Day);
  stamp.Hour = static_cast<uint16_t>(parts.Hour);
  stamp.Minute = static_cast<uint16_t>(parts.Minute);
  stamp.Second = static_cast<uint16_t>(parts.Second);
  stamp.Milliseconds = static_cast<uint16_t>(parts.Millisecond);
}

void ValueFromVariant(TValue& cell, const Variant& value, bool shiftToLocal, std::u16string& wideText) {
  const TVarType type = value.VarType();
  // Arrays must be handled before the switch: their type code is varArray combined with the
  // element type, which equals none of the case labels and would fall through to the default.
  if (type & varArray) {
    // Only a byte array has element storage that means a byte count; any
    // other array would hand the driver raw elements under a wrong size.
    if ((type & varTypeMask) != varByte)
      throw Exception(fmt::format("Could not convert variant of type ({}) into type ({})", VarTypeName(type),
                                  VarTypeName(varArray | varByte)));
    const std::span<const uint8_t> bytes = value.ArrayBytes();
    cell.Type = dvtBytes;
    cell.AsBytes.Size = static_cast<uint32_t>(bytes.size());
    cell.AsBytes.Data = bytes.data();
    return;
  }
  switch (type) {
    case varEmpty:
      cell.Type = dvtUnknown;
      break;
    case varNull:
      cell.Type = dvtNull;
      break;
    case varSmallint:
      cell.Type = dvtInt16;
      cell.AsInt16 = static_cast<int16_t>(value.AsInteger());
      break;
    case varInteger:
      cell.Type = dvtInt32;
      cell.AsInt32 = value.AsInteger();
      break;
    case varSingle:
      cell.Type = dvtFloat;
      cell.AsFloat = static_cast<float>(value.AsDouble());
      break;
    case varDouble:
      cell.Type = dvtDouble;
      cell.AsDouble = value.AsDouble();
      break;
    case varCurrency:
      cell.Type = dvtCurrency;
      cell.AsCurrency = value.AsCurrency().Scaled;
      break;
    case varDate: {
      TDateTime dateTime = value.AsDateTime();
      // Tested before the shift, because a shifted zero no longer equals 0: two hours east of UTC
      // it would become 0.0833 and go out as a real date.
      if (dateTime == 0 || dateTime == NullDate) {
        cell.Type = dvtNull;
        break;
      }
      if (shiftToLocal) dateTime = UtcToLocal(dateTime);
      cell.Type = dvtDateTime;
      FromDateTime(cell.AsDateTime, dateTime);
      break;
    }
    case varOleStr:
    case varUString:
      // One buffer serves one cell at a time; converting a second text into the same wideText
      // invalidates the pointer in the first cell. Size counts UTF-16 units, not bytes, so "é" has
      // size 1 although it takes two bytes in UTF-8.
      wideText = Utf8ToUtf16(value.TextView());
      cell.Type = dvtWideString;
      cell.AsWideString.Size = static_cast<uint32_t>(wideText.size());
      cell.AsWideString.Data = wideText.data();
      break;
    case varBoolean:
      cell.Type = dvtBoolean;
      cell.AsBool = value.AsBoolean() ? 0xFFFF : 0;
      break;
    case varShortInt:
      cell.Type = dvtInt8;
      cell.AsInt8 = static_cast<int8_t>(value.AsInteger());
      break;
    case varByte:
      cell.Type = dvtUInt8;
      cell.AsUInt8 = static_cast<uint8_t>(value.AsInteger());
      break;
    case varWord:
      cell.Type = dvtUInt16;
      cell.AsUInt16 = static_cast<uint16_t>(value.AsInteger());
      break;
    case varUInt32:
      cell.Type = dvtUInt32;
      // Read through the 64-bit accessor because values above 2147483647, such as 3000000000, do
      // not fit a signed 32-bit integer.
      cell.AsUInt32 = static_cast<uint32_t>(value.AsUInt64());
      break;
    case varInt64:
      cell.Type = dvtInt64;
      cell.AsInt64 = value.AsInt64();
      break;
    case varUInt64:
      cell.Type = dvtUInt64;
      cell.AsUInt64 = value.AsUInt64();
      break;
    case varString: {
      const std::string_view bytes = value.TextView();
      cell.Type = dvtAnsiString;
      cell.AsAnsiString.Size = static_cast<uint32_t>(bytes.size());
      cell.AsAnsiString.Data = bytes.data();
      break;
    }
    default:
      break;
  }
}

Variant CellVariant(const TValue& cell, bool shiftToLocal) {
  switch (cell.Type) {
    case dvtInt8:
      return cell.AsInt8;
    case dvtInt16:
      return cell.AsInt16;
    case dvtInt32:
      return cell.AsInt32;
    case dvtInt64:
      return cell.AsInt64;
    case dvtCurrency:
      return TCurrency{cell.AsCurrency};
    case dvtBoolean:
      return cell.AsBool != 0;
    case dvtUInt8:
      return cell.AsUInt8;
    case dvtUInt16:
      return cell.AsUInt16;
    case dvtUInt32:
      return cell.AsUInt32;
    case dvtUInt64:
      return cell.AsUInt64;
    case dvtFloat:
      // The value widens to double and shows the float's precision: 0.1 stored as a float comes
      // back as about 0.100000001.
      return static_cast<double>(cell.AsFloat);
    case dvtDouble:
      return cell.AsDouble;
    case dvtDate:
      return Variant::FromDateTime(ToDateTime(cell.AsDate));
    case dvtTime:
      return Variant::FromDateTime(ToDateTime(cell.AsTime));
    case dvtDateTime: {
      TDateTime dateTime = ToDateTime(cell.AsDateTime);
      // The offset is looked up by local time, since that is what the cell holds, and is in
      // seconds. The subtraction is done in milliseconds because the day fraction counts backwards
      // before 1899-12-30. With an offset of 7200, local 14:00 loses 7,200,000 ms and becomes
      // 12:00 UTC.
      if (shiftToLocal)
        dateTime =
            MillisecondsToDateTime(DateTimeToMilliseconds(dateTime) - int64_t{LocalUtcOffsetAtLocal(dateTime)} * 1000);
      return Variant::FromDateTime(dateTime);
    }
    case dvtAnsiString: {
      const std::string_view bytes(cell.AsAnsiString.Data, cell.AsAnsiString.Size);
      // Ill-formed UTF-8 is decoded with replacement characters; valid text
      // goes into the variant without an intermediate copy.
      return IsValidUtf8(bytes) ? Variant(bytes) : Variant(MakeValidUtf8(bytes));
    }
    case dvtWideString:
      return Variant(std::u16string_view(cell.AsWideString.Data, cell.AsWideString.Size));
    case dvtBytes:
      return Variant::ByteArray(cell.AsBytes.Data, cell.AsBytes.Size);
    case dvtGuid:
      // A GUID cell holds a pointer, which must be set. The result is plain text, and
      // ValueFromVariant never produces dvtGuid, so a GUID read here and sent back goes out as a
      // string.
      return Variant(GuidText(*cell.AsGuid));
    default:
      return Variant();
  }
}

void ValueToVariant(const TValue& cell, Variant& value, bool shiftToLocal) {
  // A caller that reuses one Variant for several cells must clear it in between, or a null cell
  // leaves the previous cell's value standing.
  if (cell.Type == dvtNull || cell.Type == dvtUnknown) return;
  // Only the kinds without a Variant form come back empty.
  Variant converted = CellVariant(cell, shiftToLocal);
  if (!converted.IsEmpty()) value = std::move(converted);
}

}  // namespace kz
