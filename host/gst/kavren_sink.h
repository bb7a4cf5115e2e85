// kavrensink: a GStreamer video sink that puts what it receives on "KAVREN Camera". It creates a
// shared frame region, starts `kavren_cam feed` on it when it goes from READY to PAUSED, publishes
// every buffer (BGRA, 1x1 to 3840x2160, the size may change mid-stream) and stops the tool and
// removes the region when it goes back to READY.
#pragma once

#include <gst/video/gstvideosink.h>

G_BEGIN_DECLS

#define GST_TYPE_KAVREN_SINK (gst_kavren_sink_get_type())
G_DECLARE_FINAL_TYPE(GstKavrenSink, gst_kavren_sink, GST, KAVREN_SINK, GstVideoSink)

G_END_DECLS
