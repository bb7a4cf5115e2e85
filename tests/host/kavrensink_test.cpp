// kavrensink as GStreamer programs use it. gst-launch-1.0 and gst-inspect-1.0 with the built
// plug-in: it documents itself; a pipeline that ends (EOS), one interrupted with Ctrl-C, and every
// failure (the tool missing or ending early, the region taken, a picture too large) leave no tool
// running and no region behind. On a private PipeWire, a pipeline of this process: videotestsrc
// reaches kavren_view pixel for pixel at 1280x720 and, after a size change mid-stream, at
// 1920x1080, while the element reports the tool's state.
#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "child_process.h"
#include "eventually.h"
#include "pipewire_instance.h"
#include "process.h"
#include "sanitizer_env.h"
#include "test_picture.h"

namespace kavren::test {
namespace {

// Tests kavrensink in two ways. GstLaunch runs the GStreamer tools as child processes, reads their
// output and exit codes, and then looks for a tool process or a shared region that stayed behind.
// SinkOnCamera runs a pipeline inside the test on a private PipeWire, hashes the buffers that
// reach the sink and waits until the viewer prints the same hash. Each pipeline is given a region
// name made for it, because that name identifies both the shared memory object and, as an
// argument, the tool's process.
const std::string kPluginDir = std::filesystem::path(KAVREN_GST_PLUGIN_PATH).parent_path().string();

class GstLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavren-gst-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/run");  // no PipeWire here: the tool keeps looking
    launch_ = find_program("gst-launch-1.0");
    ASSERT_FALSE(launch_.empty()) << "gst-launch-1.0 (gstreamer1.0-tools) is not installed";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The registry file lies in the test's own folder, so GStreamer scans the plug-in afresh and the
  // user's plug-in cache is left alone. XDG_RUNTIME_DIR names the empty folder made in SetUp.
  std::vector<std::string> env() const {
    std::vector<std::string> e = {"GST_PLUGIN_PATH=" + kPluginDir, "GST_REGISTRY=" + dir_ + "/registry.bin",
                                  "XDG_RUNTIME_DIR=" + dir_ + "/run"};
    for (const auto& s : sanitizer_preload_env()) e.push_back(s);
    return e;
  }
  // Splits the pipeline at white space, with no shell in between. Quotes therefore have no
  // meaning, "!" needs a space on both sides, and a property's value cannot contain one.
  std::unique_ptr<ChildProcess> launch(const std::string& pipeline) {
    std::vector<std::string> argv = {launch_};
    std::istringstream words(pipeline);
    for (std::string w; words >> w;) argv.push_back(w);
    return ChildProcess::start(argv, env());
  }
  // The tool carries the region's name on its command line, so one name finds both leftovers. True
  // only when the process and the object are both gone.
  static bool nothing_left(const std::string& region) {
    return processes_with_argument(region).empty() && !shm_exists(region);
  }

  std::string dir_, launch_;
};

TEST_F(GstLaunch, InspectDocumentsTheElement) {
  auto inspect = ChildProcess::start({find_program("gst-inspect-1.0"), "kavrensink"}, env());
  ASSERT_TRUE(inspect->wait());
  EXPECT_EQ(inspect->exit_code(), 0) << inspect->err();
  const std::string out = inspect->out();
  // The parts include the column spacing of gst-inspect-1.0, so they depend on its layout as well
  // as on the element's own texts.
  for (const std::string& part : std::vector<std::string>{"Long-name                KAVREN Camera sink", "Klass                    Sink/Video",
                                  "format: BGRA", "width: [ 1, 3840 ]", "tool                : Path of kavren_cam",
                                  "region              : Name of the shared frame region", "\"kavren-tool\"",
                                  "Default: \"" + std::string(KAVREN_CAM_PATH) + "\""}) {
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  }
}

TEST_F(GstLaunch, EndOfStreamAndCtrlCLeaveNothingBehind) {
  const std::string eos_region = unique_shm_name("gst-eos");
  const ShmCleanup eos_cleanup(eos_region);
  // The source ends the stream by itself after 15 buffers, which lets gst-launch-1.0 finish with
  // exit code 0.
  auto eos = launch("videotestsrc num-buffers=15 ! video/x-raw,width=64,height=48 ! videoconvert ! kavrensink region=" +
                    eos_region);
  ASSERT_TRUE(eos->wait());
  EXPECT_EQ(eos->exit_code(), 0) << eos->out() << eos->err();
  EXPECT_NE(eos->out().find("Got EOS"), std::string::npos) << eos->out();
  EXPECT_TRUE(nothing_left(eos_region));

  const std::string live_region = unique_shm_name("gst-ctrl-c");
  const ShmCleanup live_cleanup(live_region);
  auto live = launch("videotestsrc is-live=true ! video/x-raw,width=64,height=48 ! videoconvert ! kavrensink region=" +
                     live_region);
  // The two checks that follow do not wait, so the tool and the region have to be there by the
  // time this line is printed.
  ASSERT_TRUE(eventually([&] { return live->out().find("Setting pipeline to PLAYING") != std::string::npos; }))
      << live->out() << live->err();
  EXPECT_EQ(processes_with_argument(live_region).size(), 1u) << "kavren_cam feed " << live_region;
  EXPECT_TRUE(shm_exists(live_region));
  live->signal(SIGINT);
  ASSERT_TRUE(live->wait());
  // Shows that gst-launch-1.0 caught the signal and shut the pipeline down, rather than being
  // killed by it.
  EXPECT_NE(live->out().find("handling interrupt"), std::string::npos) << live->out();
  EXPECT_TRUE(nothing_left(live_region));
}

TEST_F(GstLaunch, FailuresAreErrorsAndLeaveNothingBehind) {
  const std::string taken = unique_shm_name("gst-taken");
  const ShmCleanup taken_cleanup(taken);
  // Takes the name before the pipeline can. Closing the descriptor does not remove the object,
  // which lasts until it is unlinked.
  const int fd = shm_open(taken.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  // The sink, the size and a part of the message expected. A width of 3840 is within the range the
  // inspect test finds, so the last case is about the pixel count: 3840 x 3840 is 14745600, above
  // the 8294400 of 3840x2160.
  struct Case {
    const char* what;
    std::string sink;  // REGION is added
    std::string caps;
    std::string error;
  } cases[] = {
      {"tool ends early", "kavrensink tool=/bin/false", "width=64,height=48",
       "kavren_cam feed ended early (exit code 1)"},
      {"no tool", "kavrensink tool=" + dir_ + "/kavren_cam", "width=64,height=48",
       "cannot start " + dir_ + "/kavren_cam: No such file or directory"},
      {"too many pixels", "kavrensink", "width=3840,height=3840", "a 3840x3840 picture has more pixels than 3840x2160"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string region = unique_shm_name("gst-fail");
    const ShmCleanup cleanup(region);
    auto p = launch("videotestsrc is-live=true ! video/x-raw,format=BGRA," + c.caps + " ! " + c.sink + " region=" + region);
    ASSERT_TRUE(p->wait());
    EXPECT_NE(p->exit_code(), 0) << p->out() << p->err();
    // Both outputs are searched, so it does not matter which of them gst-launch-1.0 prints the
    // error to.
    EXPECT_NE((p->out() + p->err()).find(c.error), std::string::npos) << p->out() << p->err();
    EXPECT_TRUE(nothing_left(region));
  }
  auto p = launch("videotestsrc ! video/x-raw,width=64,height=48 ! videoconvert ! kavrensink region=" + taken);
  ASSERT_TRUE(p->wait());
  EXPECT_NE(p->exit_code(), 0) << p->out() << p->err();
  EXPECT_NE((p->out() + p->err()).find("cannot create the frame region " + taken), std::string::npos) << p->err();
  EXPECT_NE((p->out() + p->err()).find("File exists"), std::string::npos) << p->err();
  // nothing_left does not fit here, since this region has to survive; the process and the object
  // are checked apart.
  EXPECT_TRUE(processes_with_argument(taken).empty());
  EXPECT_TRUE(shm_exists(taken)) << "someone else's region is left as it was";
}

// A pipeline in this process: what passed the sink, the element's messages, and the viewer.
class SinkOnCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pipewire_.ok()) << pipewire_.error();
    // Set before gst_init, which reads the registry's place from the environment.
    setenv("GST_REGISTRY", (pipewire_.root() + "/registry.bin").c_str(), 1);
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    // Loaded here rather than found by a registry scan in another (uninstrumented) process.
    GstPlugin* plugin = gst_plugin_load_file(KAVREN_GST_PLUGIN_PATH, &error);
    ASSERT_NE(plugin, nullptr) << (error ? error->message : "");
    gst_object_unref(plugin);
  }
  void TearDown() override {
    if (pipeline_ != nullptr) {
      // GStreamer wants an element in the NULL state before its last reference goes. This also
      // stops the streaming threads, so on_buffer cannot run once the fixture's members are
      // destroyed.
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }

  // The hash of the latest buffer of each size that reached the sink ("WxH").
  static GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    // The probe is a plain C callback, so the fixture comes in as the user data given to
    // gst_pad_add_probe. It runs on a streaming thread, not on the test's.
    auto* self = static_cast<SinkOnCamera*>(data);
    // The size is read from the pad for each buffer, so after a change mid-stream the hash is
    // filed under the new size.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    int w = 0, h = 0;
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &w);
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &h);
    gst_caps_unref(caps);
    GstMapInfo map;
    if (gst_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), &map, GST_MAP_READ)) {
      // BGRA rows have 4 bytes a pixel and no padding here, so a row 1280 wide takes 5120 bytes.
      // The hash is worked out before the lock is taken, which keeps the locked part short.
      const uint64_t hash = hash_rows(map.data, w, h, size_t(w) * 4);
      gst_buffer_unmap(GST_PAD_PROBE_INFO_BUFFER(info), &map);
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->hashes_[std::to_string(w) + "x" + std::to_string(h)] = hash;
    }
    return GST_PAD_PROBE_OK;
  }

  // Takes the bus's messages: the element's status lines ("STATE MESSAGE") and errors.
  void drain_bus() {
    GstBus* bus = gst_element_get_bus(pipeline_);
    // gst_bus_pop returns null at once when the bus is empty, so this never waits; a caller
    // expecting a message has to call again. Each message popped belongs to the caller and is
    // released at the end of the round.
    while (GstMessage* m = gst_bus_pop(bus)) {
      const GstStructure* s = gst_message_get_structure(m);
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT && gst_structure_has_name(s, "kavren-tool")) {
        // Stays -1 if the message has no state field, so such a message cannot pass for a real
        // state.
        int state = -1;
        gst_structure_get_int(s, "state", &state);
        statuses_ += std::to_string(state) + " " + gst_structure_get_string(s, "message") + "\n";
      } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(m, &error, nullptr);
        errors_ += std::string(error->message) + "\n";
        g_error_free(error);
      }
      gst_message_unref(m);
    }
    gst_object_unref(bus);
  }

  std::string hash_of(const std::string& size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Room for 16 hexadecimal digits and the ending zero byte. viewer_shows compares hashes as
    // text, so case and leading zeros have to be the same as in the viewer's output.
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(hashes_[size]));
    return hashes_.count(size) ? text : "";
  }

  PipeWireInstance pipewire_;
  GstElement* pipeline_ = nullptr;
  // Guards hashes_, which a streaming thread writes while the test reads. statuses_ and errors_
  // are used on the test's thread alone.
  std::mutex mutex_;
  std::map<std::string, uint64_t> hashes_;
  std::string statuses_, errors_;
};

// The viewer's latest "stats" line holds this size and hash.
bool viewer_shows(const ChildProcess& viewer, const std::string& size, const std::string& hash) {
  std::istringstream lines(viewer.out());
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    // Keeps the last stats line only, so a line from before the size change cannot satisfy a check
    // made after it.
    if (line.rfind("stats ", 0) == 0) last = line;
  }
  // The spaces around the size make it match as a whole word: 1280x720 is not found inside
  // 11280x720.
  return !hash.empty() && last.find(" size=" + size + " ") != std::string::npos &&
         last.find(" hash=" + hash) != std::string::npos;
}

TEST_F(SinkOnCamera, VideoTestSourceAtTwoSizesChangedMidStream) {
  auto extension = ChildProcess::start({KAVREN_EXTENSION_PATH});
  const std::string region = unique_shm_name("gst-camera");
  const ShmCleanup cleanup(region);
  GError* error = nullptr;
  // The pattern is a still picture, so each frame of one size has the same hash. The sink's latest
  // buffer and the viewer's latest line can then be compared although they come from different
  // moments. The capsfilter is named so that its caps can be changed later.
  pipeline_ = gst_parse_launch(("videotestsrc is-live=true pattern=colors ! capsfilter name=size "
                                "caps=video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1 ! "
                                "kavrensink name=sink tool=" KAVREN_CAM_PATH " region=" + region).c_str(),
                               &error);
  ASSERT_NE(pipeline_, nullptr) << (error ? error->message : "");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  // Added before the pipeline starts, so the first buffer is hashed too.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  // A live pipeline may answer that it is still changing or has no preroll, so only an outright
  // failure is refused.
  ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // The bus is drained in every round, because the status line arrives some time after the state
  // change returns.
  ASSERT_TRUE(eventually([&] {
    drain_bus();
    return statuses_.find("2 connected to KAVREN Camera\n") != std::string::npos;
  })) << statuses_ << errors_ << extension->err();

  auto viewer = ChildProcess::start({KAVREN_VIEW_PATH});
  // hash_of is asked again in each round, since the sink's buffers go on arriving while the viewer
  // starts.
  EXPECT_TRUE(eventually([&] { return viewer_shows(*viewer, "1280x720", hash_of("1280x720")); }))
      << viewer->out() << hash_of("1280x720");

  GstElement* size = gst_bin_get_by_name(GST_BIN(pipeline_), "size");
  GstCaps* bigger = gst_caps_from_string("video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1");
  // New caps on the running filter make the source change size without a stop. g_object_set takes
  // its own reference, so the one held here is released next.
  g_object_set(size, "caps", bigger, nullptr);
  gst_caps_unref(bigger);
  gst_object_unref(size);
  EXPECT_TRUE(eventually([&] { return viewer_shows(*viewer, "1920x1080", hash_of("1920x1080")); }))
      << viewer->out() << hash_of("1920x1080");
  EXPECT_NE(hash_of("1920x1080"), hash_of("1280x720"));

  // Still one tool and the same region after the change, so the larger size did not leave a second
  // tool running.
  EXPECT_TRUE(processes_with_argument(region).size() == 1 && shm_exists(region));
  // Success, unlike an asynchronous answer, means the change is complete on return, so the next
  // check looks at once without waiting.
  ASSERT_EQ(gst_element_set_state(pipeline_, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  EXPECT_TRUE(processes_with_argument(region).empty() && !shm_exists(region)) << "stopped on PAUSED to READY";
  // Collects what was posted since the camera connected, the stop included. It has to come before
  // TearDown, because going to NULL flushes the pipeline's bus.
  drain_bus();
  EXPECT_EQ(errors_, "");
}

}  // namespace
}  // namespace kavren::test
