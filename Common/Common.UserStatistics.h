// The logged-in users with their traffic, as the server reports them to
// clients: one TLoggedUser per session, gathered in a TLoggedUsers that
// travels as a bare JSON array of objects with the keys "sid", "id",
// "userName", "label", "computer", "ipAddress", "lastLoginAt",
// "lastRequestAt", "bytesSent", "bytesReceived" and "applicationType".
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

class ILoggedUserStatistics : public virtual IBaseInterface {
 public:
  virtual int64_t GetSID() const = 0;
  virtual const std::string& GetApplicationType() const = 0;
  virtual uint64_t GetBytesReceived() const = 0;
  virtual uint64_t GetBytesSent() const = 0;
  virtual const std::string& GetComputer() const = 0;
  virtual const std::string& GetLabel() const = 0;
  virtual const std::string& GetID() const = 0;
  virtual TDateTime GetLastLoginAt() const = 0;
  virtual TDateTime GetLastRequestAt() const = 0;
  virtual const std::string& GetUserName() const = 0;
  virtual const std::string& GetIPAddress() const = 0;
  virtual void SetSID(int64_t value) = 0;
  virtual void SetApplicationType(std::string value) = 0;
  virtual void SetBytesReceived(uint64_t value) = 0;
  virtual void SetBytesSent(uint64_t value) = 0;
  virtual void SetComputer(std::string value) = 0;
  virtual void SetLabel(std::string value) = 0;
  virtual void SetID(std::string value) = 0;
  virtual void SetLastLoginAt(TDateTime value) = 0;
  virtual void SetLastRequestAt(TDateTime value) = 0;
  virtual void SetUserName(std::string value) = 0;
  virtual void SetIPAddress(std::string value) = 0;
  // Copies all eleven fields; no source gives sid -1 with everything else
  // zero or empty.
  virtual void Assign(const ILoggedUserStatistics* source) = 0;
};

// One session of a logged-in user. Owned by its list; interface references
// to it count nothing.
class TLoggedUser final : public TObjectImplements, public ILoggedUserStatistics {
 public:
  int64_t GetSID() const override { return fSessionID; }
  const std::string& GetApplicationType() const override { return fApplicationType; }
  uint64_t GetBytesReceived() const override { return fBytesReceived; }
  uint64_t GetBytesSent() const override { return fBytesSent; }
  const std::string& GetComputer() const override { return fComputer; }
  const std::string& GetLabel() const override { return fLabel; }
  const std::string& GetID() const override { return fID; }
  TDateTime GetLastLoginAt() const override { return fLastLoginAt; }
  TDateTime GetLastRequestAt() const override { return fLastRequestAt; }
  const std::string& GetUserName() const override { return fUserName; }
  const std::string& GetIPAddress() const override { return fIPAddress; }
  void SetSID(int64_t value) override { fSessionID = value; }
  void SetApplicationType(std::string value) override { fApplicationType = std::move(value); }
  void SetBytesReceived(uint64_t value) override { fBytesReceived = value; }
  void SetBytesSent(uint64_t value) override { fBytesSent = value; }
  void SetComputer(std::string value) override { fComputer = std::move(value); }
  void SetLabel(std::string value) override { fLabel = std::move(value); }
  void SetID(std::string value) override { fID = std::move(value); }
  void SetLastLoginAt(TDateTime value) override { fLastLoginAt = value; }
  void SetLastRequestAt(TDateTime value) override { fLastRequestAt = value; }
  void SetUserName(std::string value) override { fUserName = std::move(value); }
  void SetIPAddress(std::string value) override { fIPAddress = std::move(value); }
  void Assign(const ILoggedUserStatistics* source) override;

  const TClassInfo* GetClassInfo() const override;

 private:
  int64_t fSessionID = 0;
  std::string fID;
  TDateTime fLastLoginAt = 0;
  std::string fLabel;
  std::string fComputer;
  std::string fIPAddress;
  std::string fUserName;
  uint64_t fBytesReceived = 0;
  uint64_t fBytesSent = 0;
  TDateTime fLastRequestAt = 0;
  std::string fApplicationType;
};

class ILoggedUsers : public virtual IBaseInterface {
 public:
  // A new entry with every field zero or empty, appended; the list keeps
  // ownership, and the entry stays valid while the list holds it.
  virtual ILoggedUserStatistics* Add() = 0;
  // 0 to Count - 1.
  virtual ILoggedUserStatistics* Get(int32_t index) = 0;
  virtual int32_t Count() = 0;
  virtual void Clear() = 0;
  // Empties the list, then reads the JSON array.
  virtual void FromString(std::string_view text) = 0;
  virtual std::string ToString() = 0;
};

// Lives by reference count; owns its entries.
class TLoggedUsers final : public TInterfacedObject, public ILoggedUsers, public IListSerialization {
 public:
  TLoggedUsers() = default;

  ILoggedUserStatistics* Add() override { return AddUser(); }
  ILoggedUserStatistics* Get(int32_t index) override { return fList.Get(index); }
  int32_t Count() override { return fList.GetCount(); }
  void Clear() override { fList.Clear(); }
  void FromString(std::string_view text) override;
  std::string ToString() override;

  // IListSerialization
  TObject* _Add() override { return AddUser(); }
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  bool _IsSimpleList() override { return true; }

 private:
  TLoggedUser* AddUser();

  TObjectList<TLoggedUser> fList{true};
};

}  // namespace kz
