// The GStreamer plug-in "kavren": one element, kavrensink.
#include <gst/gst.h>

#include "kavren_sink.h"

static gboolean plugin_init(GstPlugin* plugin) {
  // Rank NONE keeps automatic element selection from picking this sink; a pipeline has to name it.
  return gst_element_register(plugin, "kavrensink", GST_RANK_NONE, GST_TYPE_KAVREN_SINK);
}

// GST_PLUGIN_DEFINE expands to code that uses PACKAGE, so it must be defined first.
#define PACKAGE "kavren"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kavren, "Puts any video on the KAVREN Camera",
                  plugin_init, "1", "unknown", "KAVREN", "KAVREN")
