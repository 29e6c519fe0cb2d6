/*
 * Builds the list of files that travels with a request or response and converts it to and from
 * JSON text. An item's property table names the values that travel, and TFileTransfer passes
 * itself to the serializer, for which it implements IListSerialization. AddFile and _Add both
 * create items through AddItem, which hands them to the owning list. The item pointers given out
 * are therefore borrowed: they dangle after Clear, FromString or the end of the list.
 */
#include "Common.FileTransfer.h"

#include <memory>

namespace kz {

// The pointer argument is never read; its type alone selects this overload.
const TEnumTypeInfo& EnumTypeInfoOf(TDocumentFileFlag*) {
  static const TEnumTypeInfo info{"TDocumentFileFlag",
                                  {"ffFolder", "ffCompressed", "ffEncrypted", "ffSigned", "ffNonRetrievable"}};
  return info;
}

// A field travels only if it has an entry in this table; fFilePath has none, which keeps the local
// path out of the text.
const TClassInfo* TFileTransferItem::GetClassInfo() const {
  using F = TFileTransferItem;
  static const TClassInfo info(
      nullptr, {
                   Published<F>("fileID", &F::GetFileID, &F::SetFileID),
                   Published<F>("fileName", &F::GetFileName, &F::SetFileName),
                   Published<F>("linkClass", &F::GetLinkClass, &F::SetLinkClass),
                   Published<F>("linkID", &F::GetLinkID, &F::SetLinkID),
                   Published<F>("size", &F::GetSize, &F::SetSize),
                   Published<F>("archiveID", &F::GetArchiveID, &F::SetArchiveID),
                   Published<F>("build", &F::GetBuild, &F::SetBuild),
                   Published<F>("hash", &F::GetHash, &F::SetHash),
                   Published<F>("signedHash", &F::GetSignedHash, &F::SetSignedHash),
                   Published<F>("signTime", &F::GetSignTime, &F::SetSignTime).AsDateTime(),
                   Published<F>("lastWriteTime", &F::GetLastWriteTime, &F::SetLastWriteTime).AsDateTime(),
                   Published<F>("action", &F::GetAction, &F::SetAction),
                   Published<F>("flags", &F::GetFlags, &F::SetFlags),
                   Published<F>("largeDataIndex", &F::GetLargeDataIndex, &F::SetLargeDataIndex).Default(-1),
                   Published<F>("data", &F::GetData, &F::SetData),
               });
  return &info;
}

// The unique_ptr still owns the item while Add runs, so an exception there frees it; release then
// leaves the list as sole owner.
TFileTransferItem* TFileTransfer::AddItem() {
  auto item = std::make_unique<TFileTransferItem>();
  fList.Add(item.get());
  return item.release();
}

TFileTransferItem* TFileTransfer::GetByFileID(std::string_view fileID) {
  return fList.Find([fileID](TFileTransferItem* const& item) { return item->GetFileID() == fileID; });
}

void TFileTransfer::FromString(std::string_view text) {
  // Clearing first drops the items of an earlier text, so they cannot mix with the new ones.
  Clear();
  StringToObject(text, this, kJsonReadOptions);
}

std::string TFileTransfer::ToString() { return ObjectToString(this, kJsonWriteOptions); }

TFileTransferItem* TFileTransfer::AddFile(std::string id, std::string name, std::string hash, std::string signedHash,
                                          TDateTime lastWriteTime, TDateTime signTime, std::string archiveID,
                                          uint32_t size, int32_t build, std::string action, std::string filePath,
                                          TDocumentFileFlags flags, std::string linkClass, std::string linkID) {
  TFileTransferItem* item = AddItem();
  item->SetFileID(std::move(id));
  item->SetFileName(std::move(name));
  item->SetHash(std::move(hash));
  item->SetSignedHash(std::move(signedHash));
  item->SetLastWriteTime(lastWriteTime);
  item->SetSignTime(signTime);
  item->SetArchiveID(std::move(archiveID));
  item->SetSize(size);
  item->SetBuild(build);
  item->SetAction(std::move(action));
  item->SetFilePath(std::move(filePath));
  item->SetFlags(flags);
  item->SetLinkClass(std::move(linkClass));
  item->SetLinkID(std::move(linkID));
  // A new item starts at 0, which would read as a real payload position, so "none" has to be set
  // explicitly.
  item->SetLargeDataIndex(-1);
  return item;
}

}  // namespace kz
