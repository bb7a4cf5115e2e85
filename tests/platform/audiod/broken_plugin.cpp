// A plug-in that cannot be served: built once whose factory makes nothing (KAVREN_NO_DRIVER),
// and once whose driver answers Initialize with an error.
#include <kavren/hal/audio_constants.h>
#include <kavren/hal/plugin_interface.h>

#include <cstring>

#ifdef KAVREN_NO_DRIVER
extern "C" __attribute__((visibility("default"))) void* BrokenPlugIn_Create(void*, CFObject) { return nullptr; }
#else
namespace {

AudioServerPlugInDriverInterface g_table = {};
AudioServerPlugInDriverInterface* g_table_pointer = &g_table;

HRESULT query_interface(void* driver, REFIID uuid, void** out) {
  if (std::memcmp(uuid.byte, kAudioServerPlugInDriverInterfaceUUIDBytes.byte, 16) != 0) return E_NOINTERFACE;
  *out = driver;
  return 0;
}
ULONG add_ref(void*) { return 1; }
OSStatus initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef) { return kAudioHardwareUnspecifiedError; }

}  // namespace

extern "C" __attribute__((visibility("default"))) void* BrokenPlugIn_Create(void*, CFObject) {
  g_table.QueryInterface = query_interface;
  g_table.AddRef = add_ref;
  g_table.Release = add_ref;
  g_table.Initialize = initialize;
  return &g_table_pointer;
}
#endif
