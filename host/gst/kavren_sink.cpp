/*
 * Ties a shared frame region and the child process that reads it to the time the element spends in
 * PAUSED or above. The state change handler builds a Running (region, then tool, then watch)
 * before the base class activates the pad, and deletes it after the base class has stopped
 * streaming, so the streaming thread uses it without a lock. On that thread set_info keeps the
 * negotiated layout and show_frame uses it to map each buffer and publish it. The watch's thread
 * turns status changes into element messages, and the tool's end into an error and an atomic flag
 * that makes show_frame fail.
 */
#include "kavren_sink.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>

#include "frame_region.h"
#include "tool_path.h"
#include "tool_process.h"
#include "tool_watch.h"

GST_DEBUG_CATEGORY_STATIC(kavren_sink_debug);
// The GST_WARNING and GST_INFO_OBJECT calls below log to this category.
#define GST_CAT_DEFAULT kavren_sink_debug

using kavren::host::FrameRegion;
using kavren::host::ToolProcess;
using kavren::host::ToolStatus;

namespace {

// GObject reserves property id 0, so the real ones start at 1.
enum { PROP_0, PROP_TOOL, PROP_REGION };

// The largest frame the region holds is 3840x2160 pixels in any aspect; the caps bound each side
// and set_info the product.
#define KAVREN_SINK_CAPS \
  "video/x-raw, format=(string)BGRA, width=(int)[1,3840], height=(int)[1,3840], framerate=(fraction)[0/1,MAX]"

// What runs between READY->PAUSED and PAUSED->READY. The streaming thread publishes into the
// region; the watch reports the tool's status and end from its own thread.
struct Running {
  // Declared before the tool and the watch because members are destroyed in reverse order, and the
  // watch holds references to both.
  std::unique_ptr<FrameRegion> region;
  std::unique_ptr<ToolProcess> tool;
  std::unique_ptr<kavren::gst::ToolWatch> watch;
  // Set on the watch's thread and read on the streaming thread, hence atomic.
  std::atomic<bool> tool_ended{false};

  ~Running() {
    // Destroying the watch joins its thread, so no callback can run on a half-destroyed Running
    // and the tool is asked about its state from one thread at a time.
    watch.reset();  // before the tool is touched from this thread
    if (tool && tool->running()) {
      const int code = tool->stop(*region);
      if (code != 0) GST_WARNING("kavren_cam feed stopped with exit code %d", code);
    }
    // Comes after the tool's stop, which still needs the region. It is null when creating the
    // region failed.
    if (region) region->remove();
  }
};

std::string unique_region_name() {
  // Shared by all elements of the process: with process id 4242 the first two get
  // /kavren-gst-4242-0 and /kavren-gst-4242-1.
  static std::atomic<unsigned> count{0};
  return "/kavren-gst-" + std::to_string(getpid()) + "-" + std::to_string(count++);
}

}  // namespace

// GObject allocates this as zeroed memory and runs no C++ constructors or destructors on it, so
// the fields are plain types and pointers, set up in init and released in finalize.
struct _GstKavrenSink {
  GstVideoSink parent;
  gchar* tool;    // the object lock guards both properties
  gchar* region;  // null: a name of our own
  GstVideoInfo info;  // streaming thread
  Running* running;   // set in start, cleared in stop
};

G_DEFINE_TYPE(GstKavrenSink, gst_kavren_sink, GST_TYPE_VIDEO_SINK)

static void post_status(GstKavrenSink* self, const ToolStatus& s) {
  // Each value must match the type named before it, and nullptr ends the list. The message takes
  // over the structure and the post takes over the message, so nothing is freed here.
  GstStructure* st = gst_structure_new("kavren-tool", "state", G_TYPE_INT, s.state, "message", G_TYPE_STRING,
                                       s.message.c_str(), "frames", G_TYPE_UINT, s.frames, nullptr);
  gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), st));
}

static void tool_ended(GstKavrenSink* self, Running* running, int code, const ToolStatus& last) {
  // Raised before the error is posted, so an application that reacts to the error already finds
  // show_frame refusing buffers.
  running->tool_ended = true;
  GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("kavren_cam feed ended early (exit code %d)", code),
                    ("its last state: %d \"%s\"", last.state, last.message.c_str()));
}

static gboolean kavren_sink_start(GstKavrenSink* self) {
  // Held only while the strings are copied; the wait for the tool below can take seconds and must
  // not block access to the properties.
  GST_OBJECT_LOCK(self);
  const std::string tool = self->tool;
  const std::string name = self->region != nullptr ? self->region : unique_region_name();
  GST_OBJECT_UNLOCK(self);

  auto running = std::make_unique<Running>();
  std::string error;
  // 30 frames/s stands until set_info brings the rate from the caps.
  running->region = FrameRegion::create(name, 30, error);
  if (!running->region) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE, ("cannot create the frame region %s", name.c_str()),
                      ("%s", error.c_str()));
    return FALSE;
  }
  running->tool = ToolProcess::start(tool, {"feed", name}, error);
  if (!running->tool) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("cannot start %s", tool.c_str()), ("%s", error.c_str()));
    return FALSE;  // the region goes with `running`
  }
  // The preroll buffer comes right after this; published before the tool looked at the region, it
  // would never be sent. A tool that ends is reported by the watch.
  running->tool->wait_until_alive(*running->region, 5.0);
  GST_INFO_OBJECT(self, "started %s feed %s", tool.c_str(), name.c_str());
  // The end callback may run before self->running is assigned below, so it gets this pointer
  // directly instead of reading the field.
  Running* r = running.get();
  // Created last, since from here on the watch's thread is the one that asks whether the tool
  // runs.
  r->watch = std::make_unique<kavren::gst::ToolWatch>(
      *r->region, *r->tool, [self](const ToolStatus& s) { post_status(self, s); },
      [self, r](int code, const ToolStatus& last) { tool_ended(self, r, code, last); });
  self->running = running.release();
  return TRUE;
}

static void kavren_sink_stop(GstKavrenSink* self) {
  // Runs ~Running, which joins the watch, stops the tool and removes the region, in that order.
  delete self->running;
  self->running = nullptr;
}

// The tool runs from READY->PAUSED to PAUSED->READY (the base sink's own start and stop come at
// NULL->READY and READY->NULL): it starts before the pad is activated and stops once streaming
// has stopped.
static GstStateChangeReturn kavren_sink_change_state(GstElement* element, GstStateChange transition) {
  auto* self = GST_KAVREN_SINK(element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && !kavren_sink_start(self)) return GST_STATE_CHANGE_FAILURE;
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(gst_kavren_sink_parent_class)->change_state(element, transition);
  // When the base class fails, the element stays in READY and no PAUSED->READY would follow to
  // stop the tool. An asynchronous result, usual while a sink waits for its preroll buffer, is not
  // a failure and leaves the tool running.
  const bool failed_to_start = transition == GST_STATE_CHANGE_READY_TO_PAUSED && result == GST_STATE_CHANGE_FAILURE;
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY || failed_to_start) kavren_sink_stop(self);
  return result;
}

static gboolean kavren_sink_set_info(GstVideoSink* sink, GstCaps*, const GstVideoInfo* info) {
  auto* self = GST_KAVREN_SINK(sink);
  const int w = GST_VIDEO_INFO_WIDTH(info), h = GST_VIDEO_INFO_HEIGHT(info);
  // The caps alone would let 3840x3840 through, which is 14745600 pixels against the 8294400 of
  // 3840x2160.
  if (!kavren::shm::frame_fits(w, h)) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("a %dx%d picture has more pixels than 3840x2160", w, h), (nullptr));
    return FALSE;
  }
  // show_frame maps buffers by this copy, so a size change mid-stream takes effect with the next
  // buffer.
  self->info = *info;
  // The camera stamps each frame with this rate's duration; 0/1 (a variable rate) counts as 30.
  const int n = GST_VIDEO_INFO_FPS_N(info), d = GST_VIDEO_INFO_FPS_D(info);
  const double fps = n > 0 && d > 0 ? double(n) / d : 30.0;
  // The region takes whole rates: 30000/1001 becomes 30, 1/2 is raised to 1 and 500/1 is lowered
  // to 240.
  if (self->running) self->running->region->set_fps(int32_t(std::lround(std::clamp(fps, 1.0, 240.0))));
  GST_INFO_OBJECT(self, "%dx%d at %d/%d", w, h, n, d);
  return TRUE;
}

static GstFlowReturn kavren_sink_show_frame(GstVideoSink* sink, GstBuffer* buffer) {
  auto* self = GST_KAVREN_SINK(sink);
  if (self->running == nullptr || self->running->tool_ended) return GST_FLOW_ERROR;  // its error is posted
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &self->info, buffer, GST_MAP_READ)) {
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("cannot map a buffer"), (nullptr));
    return GST_FLOW_ERROR;
  }
  // Rows may be padded, so the stride goes along with the size. The plane pointer is valid only
  // until the unmap below, so publishing has to come first.
  self->running->region->publish(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0), GST_VIDEO_FRAME_WIDTH(&frame),
                                 GST_VIDEO_FRAME_HEIGHT(&frame), size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0)));
  gst_video_frame_unmap(&frame);
  return GST_FLOW_OK;
}

static void kavren_sink_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = GST_KAVREN_SINK(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_TOOL:
      g_free(self->tool);
      self->tool = g_value_dup_string(value);
      // Keeps tool non-null, which start relies on when it builds a std::string from it. A null
      // region is allowed and selects a generated name.
      if (self->tool == nullptr) self->tool = g_strdup(kavren::gst::default_tool_path().c_str());
      break;
    case PROP_REGION:
      g_free(self->region);
      self->region = g_value_dup_string(value);
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

static void kavren_sink_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = GST_KAVREN_SINK(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    // The value gets its own copy, made under the lock so that a concurrent set cannot free the
    // string meanwhile.
    case PROP_TOOL: g_value_set_string(value, self->tool); break;
    case PROP_REGION: g_value_set_string(value, self->region); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

static void kavren_sink_finalize(GObject* object) {
  auto* self = GST_KAVREN_SINK(object);
  delete self->running;  // an element dropped without going back to READY leaves nothing behind
  g_free(self->tool);
  g_free(self->region);
  // Chains up last, because the parent's finalize tears down the base object that self is part of.
  G_OBJECT_CLASS(gst_kavren_sink_parent_class)->finalize(object);
}

static void gst_kavren_sink_class_init(GstKavrenSinkClass* klass) {
  GST_DEBUG_CATEGORY_INIT(kavren_sink_debug, "kavrensink", 0, "KAVREN Camera sink");
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = kavren_sink_set_property;
  object_class->get_property = kavren_sink_get_property;
  object_class->finalize = kavren_sink_finalize;

  // The mutable-ready flag tells applications to set these in READY or below: start reads them
  // once, so a later change waits for the next start.
  const auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      object_class, PROP_TOOL,
      g_param_spec_string("tool", "Camera tool",
                          "Path of kavren_cam, started as `kavren_cam feed REGION` (default: the one installed "
                          "with this plug-in)",
                          kavren::gst::default_tool_path().c_str(), flags));
  g_object_class_install_property(
      object_class, PROP_REGION,
      g_param_spec_string("region", "Region name",
                          "Name of the shared frame region to create (/NAME, must not exist yet; default "
                          "/kavren-gst-PID-N)",
                          nullptr, flags));

  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(
      element_class, "KAVREN Camera sink", "Sink/Video",
      "Shows the video on the virtual camera \"KAVREN Camera\" through kavren_cam feed; posts element messages "
      "\"kavren-tool\" (state, message, frames) as the tool's status changes, and an error when the tool ends",
      "KAVREN");
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(KAVREN_SINK_CAPS)));

  element_class->change_state = kavren_sink_change_state;
  auto* video_class = GST_VIDEO_SINK_CLASS(klass);
  video_class->set_info = kavren_sink_set_info;
  video_class->show_frame = kavren_sink_show_frame;
}

static void gst_kavren_sink_init(GstKavrenSink* self) {
  self->tool = g_strdup(kavren::gst::default_tool_path().c_str());
  self->region = nullptr;
  gst_video_info_init(&self->info);
  self->running = nullptr;
}
