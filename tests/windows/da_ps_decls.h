// Forced into the generated proxy/stub code: the IUnknown proxies of rpcrt4 its vtables use,
// which mingw-w64's headers do not declare.
#include <objbase.h>
#ifdef __cplusplus
extern "C" {
#endif
HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown* self, REFIID riid, void** out);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown* self);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown* self);
#ifdef __cplusplus
}
#endif
