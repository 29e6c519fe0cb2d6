/* The C interface between the server and the ACME library it loads for a
   certificate renewal. Both sides compile against this header only.

   Every buffer a callback hands out comes from the allocation callback, is
   zero-filled and NUL-terminated, its size (without the NUL) goes to the
   matching size argument, and it belongs to the library afterwards, which
   releases it with the release callback. All calls run on the thread that
   called IssueCertificate. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*TAcmeAllocMem)(int64_t size);
typedef void (*TAcmeFreeMem)(void* block);
/* GET url; answers the HTTP status, 500 for a transport or TLS failure. */
typedef int32_t (*TAcmeHttpGet)(const char* url, char** response, int32_t* responseSize, char** headers,
                                int32_t* headersSize);
/* POST body (NULL sends an empty one) with the content type and the extra
   header lines ("Name: value"); answers as TAcmeHttpGet. */
typedef int32_t (*TAcmeHttpPost)(const char* url, const char* contentType, const char* body,
                                 const char* const* headers, int32_t headerCount, char** response,
                                 int32_t* responseSize, char** responseHeaders, int32_t* responseHeadersSize);

/* The exports, looked up by these names. challengeDir ends with "/". */
typedef void (*TAcmeInit)(TAcmeAllocMem allocMem, TAcmeFreeMem freeMem, TAcmeHttpGet httpGet,
                          TAcmeHttpPost httpPost, const char* challengeDir);
typedef int32_t (*TAcmeIssueCertificate)(const char* accountKeyFile, const char* domain, const char* certFile,
                                         const char* keyFile);
typedef const char* (*TAcmeLastError)(void);

#ifdef __cplusplus
}
#endif
