// The record locks the lock service reports to clients: one TRecordLockInfo
// per lock, gathered in a TRecordLockInfos that travels as a bare JSON array
// of objects with the keys "cls", "id", "user", "comp", "ipAddress",
// "lockDate" and "status". The session that holds a lock never travels.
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

namespace kz {

class IRecordLockInfo : public virtual IBaseInterface {
 public:
  virtual int64_t GetSessionID() const = 0;
  virtual const std::string& GetCls() const = 0;
  virtual const std::string& GetID() const = 0;
  virtual const std::string& GetComp() const = 0;
  virtual const std::string& GetIPAddress() const = 0;
  virtual TDateTime GetLockDate() const = 0;
  virtual const std::string& GetUser() const = 0;
  virtual const std::string& GetStatus() const = 0;
  virtual void SetSessionID(int64_t value) = 0;
  virtual void SetCls(std::string value) = 0;
  virtual void SetID(std::string value) = 0;
  virtual void SetComp(std::string value) = 0;
  virtual void SetIPAddress(std::string value) = 0;
  virtual void SetLockDate(TDateTime value) = 0;
  virtual void SetUser(std::string value) = 0;
  virtual void SetStatus(std::string value) = 0;
  // Copies every field, the session included; no source empties them all
  // (session 0, lock date 0).
  virtual void Assign(const IRecordLockInfo* source) = 0;
};

// Owned by its list; interface references to it count nothing.
class TRecordLockInfo final : public TObjectImplements, public IRecordLockInfo {
 public:
  int64_t GetSessionID() const override { return fSessionID; }
  const std::string& GetCls() const override { return fCls; }
  const std::string& GetID() const override { return fID; }
  const std::string& GetComp() const override { return fComp; }
  const std::string& GetIPAddress() const override { return fIPAddress; }
  TDateTime GetLockDate() const override { return fLockDate; }
  const std::string& GetUser() const override { return fUser; }
  const std::string& GetStatus() const override { return fStatus; }
  void SetSessionID(int64_t value) override { fSessionID = value; }
  void SetCls(std::string value) override { fCls = std::move(value); }
  void SetID(std::string value) override { fID = std::move(value); }
  void SetComp(std::string value) override { fComp = std::move(value); }
  void SetIPAddress(std::string value) override { fIPAddress = std::move(value); }
  void SetLockDate(TDateTime value) override { fLockDate = value; }
  void SetUser(std::string value) override { fUser = std::move(value); }
  void SetStatus(std::string value) override { fStatus = std::move(value); }
  void Assign(const IRecordLockInfo* source) override;

  const TClassInfo* GetClassInfo() const override;

 private:
  int64_t fSessionID = 0;
  std::string fUser;
  std::string fCls;
  std::string fID;
  std::string fStatus;
  TDateTime fLockDate = 0;
  std::string fComp;
  std::string fIPAddress;
};

class IRecordLockInfos : public virtual IBaseInterface {
 public:
  // A new lock with every field zero or empty, appended; the list keeps
  // ownership, and the lock stays valid while the list holds it.
  virtual IRecordLockInfo* Add() = 0;
  // 0 to Count - 1.
  virtual IRecordLockInfo* Get(int32_t index) = 0;
  // The first lock whose id equals `id` exactly (case-sensitive); nullptr
  // when none does.
  virtual IRecordLockInfo* Get(std::string_view id) = 0;
  virtual void Delete(int32_t index) = 0;
  // Removes every lock whose id equals `id` exactly.
  virtual void Delete(std::string_view id) = 0;
  virtual int32_t Count() = 0;
  virtual void Clear() = 0;
  // Replaces the locks by copies of the source's, in order; no source
  // empties the list, and the list itself as source changes nothing.
  virtual void Assign(IRecordLockInfos* source) = 0;
  // Empties the list, then reads the JSON array.
  virtual void FromString(std::string_view text) = 0;
  virtual std::string ToString() = 0;
};

// Lives by reference count; owns its locks.
class TRecordLockInfos final : public TInterfacedObject, public IRecordLockInfos, public IListSerialization {
 public:
  TRecordLockInfos() = default;

  IRecordLockInfo* Add() override { return AddLock(); }
  IRecordLockInfo* Get(int32_t index) override { return fList.Get(index); }
  IRecordLockInfo* Get(std::string_view id) override;
  void Delete(int32_t index) override { fList.Delete(index); }
  void Delete(std::string_view id) override;
  int32_t Count() override { return fList.GetCount(); }
  void Clear() override { fList.Clear(); }
  void Assign(IRecordLockInfos* source) override;
  void FromString(std::string_view text) override;
  std::string ToString() override;

  // IListSerialization
  TObject* _Add() override { return AddLock(); }
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  bool _IsSimpleList() override { return true; }

 private:
  TRecordLockInfo* AddLock();

  TObjectList<TRecordLockInfo> fList{true};
};

}  // namespace kz
