#pragma once

#include <curl/curl.h>

namespace dravon::curl_library {

// The libcurl functions the transport calls. libcurl (and the TLS, LDAP, SSH... libraries it
// depends on) is loaded on first use rather than at process start, so commands that send
// nothing do not pay for mapping and relocating it.
struct Functions {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  void (*easy_reset)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  CURLSH* (*share_init)();
  CURLSHcode (*share_cleanup)(CURLSH* share);
  CURLSHcode (*share_setopt)(CURLSH* share, CURLSHoption option, ...);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* handle);
  CURLUcode (*url_set)(CURLU* handle, CURLUPart part, const char* content, unsigned int flags);
  // The multi interface, for callers that wait on their own terms between transfer steps.
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned int extra_count,
                          int timeout_ms, int* ready);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued);
  // Ends a wait of multi_poll early; the one call that another thread may make on a multi handle.
  CURLMcode (*multi_wakeup)(CURLM* multi);
};

// Loads libcurl and resolves every function once per process (thread-safe; never unloaded).
// nullptr when the library or one of its functions is missing.
[[nodiscard]] const Functions* load();

// As load, for a process that will talk to its server for its whole life (the task worker) and
// has not started a thread yet: it changes the environment for the length of the call. libcurl
// brings in GnuTLS for LDAP and RTMP, which the transport never speaks; told so by the
// environment, GnuTLS's library constructor then skips its implicit initialisation (random
// generator, ASN.1 tables, system priorities, PKCS #11), which held about 0.8 MB for the
// worker's whole life. Whoever uses GnuTLS initialises it explicitly, as its users must.
void load_before_threads();

}  // namespace dravon::curl_library
