// kavren_graph_drivers [--status] [SECONDS]: which node drives which, as the server's profiler reports its
// graph cycles (what pw-top shows), for tests that must know who paces whom. Listens for SECONDS
// (default 1) and prints one line per node seen in a cycle:
//   FOLLOWER_NAME <TAB> FOLLOWER_CLASS <TAB> DRIVER_NAME <TAB> DRIVER_CLASS
// (a driver is listed as its own driver; a class is the node's media.class, "-" when it has none).
// With --status, a fifth column counts the cycles seen in which the node did not finish.
// Exit 1 when no server answers or it has no profiler.
#include <pipewire/extensions/profiler.h>
#include <pipewire/impl.h>
#include <pipewire/pipewire.h>
#include <spa/param/profiler.h>
#include <spa/pod/parser.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace {

struct Graph {
  pw_main_loop* loop = nullptr;
  pw_registry* registry = nullptr;
  pw_proxy* profiler = nullptr;
  spa_hook registry_listener{}, profiler_listener{};
  std::map<uint32_t, std::string> classes;  // node id -> media.class
  std::set<std::tuple<uint32_t, std::string, uint32_t, std::string>> pairs;  // follower, driver
  std::map<uint32_t, int> unfinished;  // node id -> cycles in which it did not finish
  int profiles = 0;
};

// Reads a driver or follower block: the node's id and name, and whether it finished its cycle.
bool block_node(const spa_pod* block, uint32_t* id, std::string* name, bool* finished) {
  spa_pod_parser parser;
  spa_pod_frame frame;
  spa_pod_parser_pod(&parser, block);
  int32_t raw_id = 0, status = 0;
  int64_t prev_signal = 0, signal = 0, awake = 0, finish = 0;
  const char* text = nullptr;
  if (spa_pod_parser_push_struct(&parser, &frame) < 0 || spa_pod_parser_get_int(&parser, &raw_id) < 0 ||
      spa_pod_parser_get_string(&parser, &text) < 0 || spa_pod_parser_get_long(&parser, &prev_signal) < 0 ||
      spa_pod_parser_get_long(&parser, &signal) < 0 || spa_pod_parser_get_long(&parser, &awake) < 0 ||
      spa_pod_parser_get_long(&parser, &finish) < 0 || spa_pod_parser_get_int(&parser, &status) < 0) {
    return false;
  }
  *id = uint32_t(raw_id);
  *name = text != nullptr ? text : "";
  *finished = status == 3;  // PW_NODE_ACTIVATION_FINISHED
  return true;
}

void on_profile(void* data, const spa_pod* pod) {
  auto* graph = static_cast<Graph*>(data);
  ++graph->profiles;
  if (!spa_pod_is_struct(pod)) return;
  const auto* body = static_cast<const spa_pod*>(SPA_POD_BODY_CONST(pod));
  const uint32_t size = SPA_POD_BODY_SIZE(pod);
  for (auto* object = body; spa_pod_is_inside(body, size, object);
       object = static_cast<const spa_pod*>(spa_pod_next(object))) {
    if (!spa_pod_is_object_type(object, SPA_TYPE_OBJECT_Profiler)) continue;
    uint32_t driver_id = SPA_ID_INVALID;
    std::string driver_name;
    const spa_pod_prop* prop = nullptr;
    SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(object), prop) {
      uint32_t id = 0;
      std::string name;
      bool finished = false;
      if (prop->key == SPA_PROFILER_driverBlock && block_node(&prop->value, &id, &name, &finished)) {
        driver_id = id;
        driver_name = name;
        graph->pairs.emplace(id, name, id, name);
      } else if (prop->key == SPA_PROFILER_followerBlock && driver_id != SPA_ID_INVALID &&
                 block_node(&prop->value, &id, &name, &finished)) {
        graph->pairs.emplace(id, name, driver_id, driver_name);
      } else {
        continue;
      }
      graph->unfinished[id] += finished ? 0 : 1;
    }
  }
}

void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* graph = static_cast<Graph*>(data);
  if (std::string(type) == PW_TYPE_INTERFACE_Node) {
    const char* media_class = props != nullptr ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
    graph->classes[id] = media_class != nullptr ? media_class : "-";
  } else if (std::string(type) == PW_TYPE_INTERFACE_Profiler && graph->profiler == nullptr) {
    static const pw_profiler_events events = {PW_VERSION_PROFILER_EVENTS, on_profile};
    graph->profiler = static_cast<pw_proxy*>(pw_registry_bind(graph->registry, id, type, PW_VERSION_PROFILER, 0));
    pw_proxy_add_object_listener(graph->profiler, &graph->profiler_listener, &events, graph);
  }
}

void on_timeout(void* data, uint64_t) { pw_main_loop_quit(static_cast<Graph*>(data)->loop); }

std::string class_of(const Graph& graph, uint32_t id) {
  const auto it = graph.classes.find(id);
  return it != graph.classes.end() ? it->second : "-";
}

}  // namespace

int main(int argc, char** argv) {
  const bool status = argc > 1 && std::string(argv[1]) == "--status";
  const int first = status ? 2 : 1;
  const double seconds = argc > first ? std::atof(argv[first]) : 1.0;
  pw_init(&argc, &argv);
  Graph graph;
  graph.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(graph.loop);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  pw_context_load_module(context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (core == nullptr) {
    std::fputs("kavren_graph_drivers: no PipeWire server answers\n", stderr);
    return 1;
  }
  graph.registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  static const pw_registry_events registry_events = {PW_VERSION_REGISTRY_EVENTS, on_global, nullptr};
  pw_registry_add_listener(graph.registry, &graph.registry_listener, &registry_events, &graph);
  spa_source* timer = pw_loop_add_timer(loop, on_timeout, &graph);
  timespec value{time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
  pw_loop_update_timer(loop, timer, &value, nullptr, false);
  pw_main_loop_run(graph.loop);

  for (const auto& [follower, follower_name, driver, driver_name] : graph.pairs) {
    std::printf("%s\t%s\t%s\t%s", follower_name.c_str(), class_of(graph, follower).c_str(), driver_name.c_str(),
                class_of(graph, driver).c_str());
    if (status) std::printf("\t%d", graph.unfinished[follower]);
    std::printf("\n");
  }
  const int code = graph.profiler != nullptr ? 0 : 1;
  if (code != 0) std::fputs("kavren_graph_drivers: the server has no profiler\n", stderr);
  if (graph.profiler != nullptr) pw_proxy_destroy(graph.profiler);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(graph.registry));
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(graph.loop);
  pw_deinit();
  return code;
}
