// The description of the files that travel with a request or response: one
// TFileTransferItem per file, gathered in a TFileTransfer that travels as a
// bare JSON array of objects with the keys "fileID", "fileName",
// "linkClass", "linkID", "size", "archiveID", "build", "hash", "signedHash",
// "signTime", "lastWriteTime", "action", "flags", "largeDataIndex" and
// "data". A file's local path never travels.
//
// Not thread-safe: a list is filled by one thread and then sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Common.Classes.h"
#include "Common.Containers.h"
#include "Common.DateUtils.h"
#include "Common.Serialization.h"
#include "Common.Types.h"

namespace kz {

const TEnumTypeInfo& EnumTypeInfoOf(TDocumentFileFlag*);

// One file. A new item has every field zero or empty, largeDataIndex
// included; TFileTransfer::AddFile and a text without "largeDataIndex" give
// -1 (no large payload).
class TFileTransferItem final : public TObject {
 public:
  const std::string& GetFileID() const { return fFileID; }
  void SetFileID(std::string value) { fFileID = std::move(value); }
  const std::string& GetFileName() const { return fFileName; }
  void SetFileName(std::string value) { fFileName = std::move(value); }
  // The data class and record the file belongs to.
  const std::string& GetLinkClass() const { return fLinkClass; }
  void SetLinkClass(std::string value) { fLinkClass = std::move(value); }
  const std::string& GetLinkID() const { return fLinkID; }
  void SetLinkID(std::string value) { fLinkID = std::move(value); }
  uint32_t GetSize() const { return fSize; }
  void SetSize(uint32_t value) { fSize = value; }
  const std::string& GetArchiveID() const { return fArchiveID; }
  void SetArchiveID(std::string value) { fArchiveID = std::move(value); }
  int32_t GetBuild() const { return fBuild; }
  void SetBuild(int32_t value) { fBuild = value; }
  const std::string& GetHash() const { return fHash; }
  void SetHash(std::string value) { fHash = std::move(value); }
  const std::string& GetSignedHash() const { return fSignedHash; }
  void SetSignedHash(std::string value) { fSignedHash = std::move(value); }
  TDateTime GetSignTime() const { return fSignTime; }
  void SetSignTime(TDateTime value) { fSignTime = value; }
  TDateTime GetLastWriteTime() const { return fLastWriteTime; }
  void SetLastWriteTime(TDateTime value) { fLastWriteTime = value; }
  const std::string& GetAction() const { return fAction; }
  void SetAction(std::string value) { fAction = std::move(value); }
  TDocumentFileFlags GetFlags() const { return fFlags; }
  void SetFlags(TDocumentFileFlags value) { fFlags = value; }
  // The position of the file's content among the large payloads of the
  // request or response; -1 for none.
  int32_t GetLargeDataIndex() const { return fLargeDataIndex; }
  void SetLargeDataIndex(int32_t value) { fLargeDataIndex = value; }
  // Local only: never written to the text.
  const std::string& GetFilePath() const { return fFilePath; }
  void SetFilePath(std::string value) { fFilePath = std::move(value); }
  const std::string& GetData() const { return fData; }
  void SetData(std::string value) { fData = std::move(value); }

  const TClassInfo* GetClassInfo() const override;

 private:
  std::string fFileName;
  std::string fFileID;
  int32_t fBuild = 0;
  std::string fHash;
  std::string fArchiveID;
  std::string fAction;
  uint32_t fSize = 0;
  TDateTime fLastWriteTime = 0;
  std::string fSignedHash;
  TDocumentFileFlags fFlags;
  TDateTime fSignTime = 0;
  int32_t fLargeDataIndex = 0;
  std::string fFilePath;
  std::string fLinkClass;
  std::string fLinkID;
  std::string fData;
};

class IFileTransfer : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  // 0 to Count - 1; the list keeps ownership.
  virtual TFileTransferItem* Get(int32_t index) = 0;
  // The first item whose fileID equals `fileID` exactly (case-sensitive);
  // nullptr when none does.
  virtual TFileTransferItem* GetByFileID(std::string_view fileID) = 0;
  // Empties the list, then reads the JSON array.
  virtual void FromString(std::string_view text) = 0;
  virtual std::string ToString() = 0;
  // Appends an item with these values, largeDataIndex -1 and no data; the
  // list keeps ownership.
  virtual TFileTransferItem* AddFile(std::string id, std::string name, std::string hash, std::string signedHash,
                                     TDateTime lastWriteTime, TDateTime signTime, std::string archiveID,
                                     uint32_t size, int32_t build, std::string action, std::string filePath,
                                     TDocumentFileFlags flags, std::string linkClass, std::string linkID) = 0;
};

// Lives by reference count; owns its items.
class TFileTransfer final : public TInterfacedObject, public IFileTransfer, public IListSerialization {
 public:
  TFileTransfer() = default;

  int32_t Count() override { return fList.GetCount(); }
  TFileTransferItem* Get(int32_t index) override { return fList.Get(index); }
  TFileTransferItem* GetByFileID(std::string_view fileID) override;
  void FromString(std::string_view text) override;
  std::string ToString() override;
  TFileTransferItem* AddFile(std::string id, std::string name, std::string hash, std::string signedHash,
                             TDateTime lastWriteTime, TDateTime signTime, std::string archiveID, uint32_t size,
                             int32_t build, std::string action, std::string filePath, TDocumentFileFlags flags,
                             std::string linkClass, std::string linkID) override;

  // IListSerialization
  void Clear() override { fList.Clear(); }
  TObject* _Add() override { return AddItem(); }
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  bool _IsSimpleList() override { return true; }

 private:
  TFileTransferItem* AddItem();

  TObjectList<TFileTransferItem> fList{true};
};

}  // namespace kz
