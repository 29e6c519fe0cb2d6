// One DSQL statement of a Firebird attachment: prepared in a transaction,
// its "?" markers bound in the form the database describes for them, run
// with every row (blobs included) read into cells at once.
#pragma once

#include <ibase.h>

#include <memory>
#include <string>
#include <vector>

#include "Driver.Firebird.h"

namespace kz {

// An XSQLDA with room for `count` variables.
class TSqlDescriptor {
 public:
  void Resize(short count);
  XSQLDA* Get() noexcept { return reinterpret_cast<XSQLDA*>(fStorage.data()); }
  const XSQLDA* Get() const noexcept { return reinterpret_cast<const XSQLDA*>(fStorage.data()); }
  short Count() const noexcept { return fStorage.empty() ? 0 : Get()->sqld; }

 private:
  std::vector<std::max_align_t> fStorage;
};

class TFirebirdStatement final : public TSqlStatement {
 public:
  // The transaction handle must stay started while the statement is used.
  TFirebirdStatement(TFirebirdDriver& driver, isc_tr_handle* transaction, const std::string& text);

  // The statement belongs to the attachment, not to the transaction it was
  // prepared in: it runs in whichever transaction is given here last, which
  // must be started before the next Bind and Execute.
  void UseTransaction(isc_tr_handle* transaction) noexcept { fTransaction = transaction; }

  TCommandKind Kind() const override { return fKind; }
  int32_t MarkerCount() const override { return fInput.Count(); }
  void Bind(int32_t marker, const TValue& value) override;
  void Execute(TRowSet& rows) override;
  const std::vector<TColumn>& Columns() const override { return fColumns; }

 private:
  struct TMarker {
    short Type = 0;  // as described, without the NULL flag
    short SubType = 0;
    short Length = 0;
    short Scale = 0;
    std::string Data;
    ISC_QUAD Blob{};
    short Null = 0;
  };

  void DescribeInput();
  void DescribeOutput();
  void ReadStatementType();
  void ReadRow(TRowSet& rows);
  void ReadCell(const XSQLVAR& var, TValue& cell, TRowSet& rows);
  std::string ReadBlob(const ISC_QUAD& id);
  ISC_QUAD WriteBlob(std::string_view bytes);
  void BindText(XSQLVAR& var, TMarker& marker, std::string text, short charset);
  void BindBlob(XSQLVAR& var, TMarker& marker, std::string_view bytes);

  // Dropped on every path, also when the constructor fails half-way.
  struct TStatementHandle {
    isc_stmt_handle Value = 0;
    TStatementHandle() = default;
    TStatementHandle(const TStatementHandle&) = delete;
    TStatementHandle& operator=(const TStatementHandle&) = delete;
    ~TStatementHandle();
  };

  TFirebirdDriver& fDriver;
  isc_tr_handle* fTransaction;
  TStatementHandle fHandle;
  TCommandKind fKind = TCommandKind::ckOther;
  TSqlDescriptor fInput;
  TSqlDescriptor fOutput;
  std::vector<TMarker> fMarkers;
  std::vector<std::unique_ptr<char[]>> fOutputData;
  std::vector<short> fOutputNull;
  std::vector<TColumn> fColumns;
};

}  // namespace kz
