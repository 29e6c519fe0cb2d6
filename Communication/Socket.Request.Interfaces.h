// The two views through which the request operations see a request and its
// response, whichever protocol brought them: the native frame objects of
// Socket.Request.h and the HTTP objects.
//
// Threads: none of the calls takes a lock. A request and its response belong
// to the connection thread that runs the request cycle; no two calls on one
// object may run at once. The objects behind these views are owned by that
// cycle: a view must not be kept once the cycle has freed its objects.
#pragma once

#include <cstdint>

#include "Common.Classes.h"

namespace kz {

class TParameters;
class TLargeDataList;

class IRequest : public virtual IBaseInterface {
 public:
  // The client transaction the request belongs to; 0 for none.
  virtual int64_t GetTransactionID() = 0;
  // The request number of the request-mapping table; 0 for none, -1 for a
  // name the table does not know.
  virtual int32_t GetRequestID() = 0;
  virtual TParameters& GetParams() = 0;
  virtual TLargeDataList& GetData() = 0;
  // Bytes the request occupied on the wire (its low 32 bits).
  virtual int32_t GetSize() = 0;

 protected:
  ~IRequest() = default;
};

class IResponse : public virtual IBaseInterface {
 public:
  virtual int64_t GetTransactionID() = 0;
  virtual TParameters& GetResults() = 0;
  // Creates the payload list on first use.
  virtual TLargeDataList& GetData() = 0;
  virtual int32_t GetSize() = 0;

 protected:
  ~IResponse() = default;
};

}  // namespace kz
